#include "platform/json_members.hpp"

#include "platform/error.hpp"

#include <utility>

namespace korvex {

namespace {

JsonMemberList* empty_members_of(Json& object) {
  if (!object.is_object() || !object.empty()) throw Error("ObjectMembers needs an empty JSON object");
  return &object.get_ref<Json::object_t&>();
}

}  // namespace

ObjectMembers::ObjectMembers(Json& object)
    : _members(empty_members_of(object)), _positions(KeyOrder{_members}) {}

Json& ObjectMembers::operator[](std::string key) {
  const auto at = _positions.lower_bound(std::string_view(key));
  if (at != _positions.end() && (*_members)[*at].first == key) return (*_members)[*at].second;
  // Appended to the list itself: the object's own insert would walk the list again.
  _members->emplace_back(std::move(key), nullptr);
  _positions.emplace_hint(at, _members->size() - 1);
  return _members->back().second;
}

}  // namespace korvex
