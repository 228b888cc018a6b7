#pragma once
// Filling a JSON object from outside input in time linear in its size.
//
// An ordered JSON object keeps its members in a list and finds a key by walking that
// list, so `object[key] = value` for n different keys costs n². The readers of
// outside input (a signal answer, an exchange reply, the settings file) add members
// through `ObjectMembers` instead, which keeps its own index of the keys.

#include "platform/json.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace korvex {

/// The members of a JSON object as the list they are kept in (the object's own
/// `operator[]` takes a key, not a position).
using JsonMemberList = Json::object_t::Container;

/// Adds members to one JSON object with what `object[key]` does: a new key goes to the
/// end, a key the object holds already keeps its place. Each call costs the length of
/// the key times the logarithm of the number of members: the index is a search tree,
/// not a hash table, so that no choice of keys can make it slow.
/// The object must be empty when it is handed over, must stay alive and must not be
/// changed in any other way while its ObjectMembers is in use.
class ObjectMembers {
 public:
  /// `object` must be an empty object; throws korvex::Error otherwise.
  explicit ObjectMembers(Json& object);

  ObjectMembers(ObjectMembers&&) = default;
  ObjectMembers& operator=(ObjectMembers&&) = default;

  /// The value of member `key`: a new null member at the end when the object does not
  /// hold the key yet. The reference stays valid until the next call.
  Json& operator[](std::string key);

 private:
  /// Orders member positions by their keys; finds a position by a key too.
  struct KeyOrder {
    using is_transparent = void;
    const JsonMemberList* members;
    [[nodiscard]] std::string_view key(std::size_t position) const { return (*members)[position].first; }
    bool operator()(std::size_t a, std::size_t b) const { return key(a) < key(b); }
    bool operator()(std::size_t a, std::string_view b) const { return key(a) < b; }
    bool operator()(std::string_view a, std::size_t b) const { return a < key(b); }
  };

  JsonMemberList* _members;
  std::set<std::size_t, KeyOrder> _positions;
};

}  // namespace korvex
