#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <utility>

namespace korvex {

namespace {

// The generic schema most Secret Service clients use for (service, account) pairs, so
// that the entries show up in keyring managers and command-line tools as expected.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Where the result of one asynchronous step lands. Lives on the heap: when a step is
// abandoned after its time ran out, a late callback still finds it and frees it.
struct Slot {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_step_done(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  if (slot->abandoned) {
    delete slot;
    return;
  }
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_timer(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// One bounded conversation with the Secret Service on a private main context of the
// calling thread. Every step shares the one deadline.
class Conversation {
 public:
  explicit Conversation(std::chrono::milliseconds timeout) : _context(g_main_context_new()) {
    g_main_context_push_thread_default(_context);
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    _timer = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(_timer, on_timer, &_timed_out, nullptr);
    g_source_attach(_timer, _context);
  }

  ~Conversation() {
    if (!g_source_is_destroyed(_timer)) g_source_destroy(_timer);
    g_source_unref(_timer);
    if (_service != nullptr) g_object_unref(_service);
    // Let finished work post its clean-up (signal subscriptions, idle callbacks).
    while (g_main_context_iteration(_context, FALSE)) {
    }
    g_main_context_pop_thread_default(_context);
    g_main_context_unref(_context);
  }

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  /// Opens the service; false (with the reply filled in) when that fails.
  bool open(KeyringReply& reply) {
    GAsyncResult* result = run([&](Slot* slot) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, on_step_done, slot);
    });
    if (result == nullptr) return timed_out(reply);
    GError* error = nullptr;
    _service = secret_service_open_finish(result, &error);
    g_object_unref(result);
    if (_service == nullptr) return failed(error, reply);
    return true;
  }

  SecretService* service() const { return _service; }

  /// Runs one step: `start(slot)` must begin an asynchronous call that completes
  /// through on_step_done with `slot`. Returns the result (owned by the caller), or
  /// nullptr when the deadline passed first.
  template <class Start>
  GAsyncResult* run(Start start) {
    auto* slot = new Slot;
    start(slot);
    while (slot->result == nullptr && !_timed_out) g_main_context_iteration(_context, TRUE);
    if (slot->result == nullptr) {
      // Out of time. The call is left behind, not cancelled: cancelling dismisses a
      // pending unlock prompt, which makes gnome-keyring's daemon abort. The prompt
      // stays up for the user; a late result is dropped (see on_step_done).
      slot->abandoned = true;
      return nullptr;
    }
    GAsyncResult* result = slot->result;
    delete slot;
    return result;
  }

  bool timed_out(KeyringReply& reply) const {
    reply.status = KeyringStatus::TimedOut;
    reply.error = "no answer from the credential store in time";
    return false;
  }

  bool failed(GError* error, KeyringReply& reply) const {
    reply.status = KeyringStatus::Failed;
    reply.error = error != nullptr && error->message != nullptr ? error->message : "credential store failed";
    if (error != nullptr) g_error_free(error);
    return false;
  }

 private:
  GMainContext* _context;
  GSource* _timer = nullptr;
  bool _timed_out = false;
  SecretService* _service = nullptr;
};

struct Attributes {
  Attributes(std::string_view service, std::string_view key) : _service(service), _key(key) {
    table = secret_attributes_build(generic_schema(), "service", _service.c_str(), "username", _key.c_str(),
                                    nullptr);
  }
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  std::string _service;
  std::string _key;
  GHashTable* table = nullptr;
};

/// After a call that found or removed nothing: an entry that is there but still locked
/// (its unlock prompt was dismissed or could not be shown) makes the call a failure,
/// not "no entry". Looks without unlocking, so no prompt shows. True when `reply` now
/// tells a failure.
bool left_locked(Conversation& talk, const Attributes& attributes, KeyringReply& reply) {
  GAsyncResult* result = talk.run([&](Slot* slot) {
    secret_service_search(talk.service(), generic_schema(), attributes.table, SECRET_SEARCH_ALL, nullptr,
                          on_step_done, slot);
  });
  if (result == nullptr) {
    talk.timed_out(reply);
    return true;
  }
  GError* error = nullptr;
  GList* items = secret_service_search_finish(talk.service(), result, &error);
  g_object_unref(result);
  bool locked = false;
  for (GList* item = items; item != nullptr; item = item->next) {
    locked = locked || secret_item_get_locked(SECRET_ITEM(item->data));
  }
  g_list_free_full(items, g_object_unref);
  if (error != nullptr) {
    talk.failed(error, reply);
    return true;
  }
  if (!locked) return false;
  reply.status = KeyringStatus::Failed;
  reply.error = "the keyring stayed locked";
  return true;
}

}  // namespace

Keyring::Keyring(KeyringOptions options) : _options(std::move(options)) {}

KeyringReply Keyring::lookup(std::string_view service, std::string_view key) const {
  KeyringReply reply;
  Conversation talk(_options.timeout);
  if (!talk.open(reply)) return reply;
  Attributes attributes(service, key);
  GAsyncResult* result = talk.run([&](Slot* slot) {
    secret_service_lookup(talk.service(), generic_schema(), attributes.table, nullptr, on_step_done, slot);
  });
  if (result == nullptr) {
    talk.timed_out(reply);
    return reply;
  }
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_finish(talk.service(), result, &error);
  g_object_unref(result);
  if (error != nullptr) {
    talk.failed(error, reply);
    return reply;
  }
  if (value == nullptr) {
    if (!left_locked(talk, attributes, reply)) reply.status = KeyringStatus::Ok;
    return reply;
  }
  reply.status = KeyringStatus::Ok;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (bytes != nullptr && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    reply.value = std::string(bytes, length);
  }
  secret_value_unref(value);
  return reply;
}

KeyringReply Keyring::store(std::string_view service, std::string_view key, std::string_view value,
                            std::string_view label) const {
  KeyringReply reply;
  Conversation talk(_options.timeout);
  if (!talk.open(reply)) return reply;
  Attributes attributes(service, key);
  const std::string label_text(label);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GAsyncResult* result = talk.run([&](Slot* slot) {
    secret_service_store(talk.service(), generic_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                         label_text.c_str(), secret, nullptr, on_step_done, slot);
  });
  secret_value_unref(secret);
  if (result == nullptr) {
    talk.timed_out(reply);
    return reply;
  }
  GError* error = nullptr;
  const gboolean stored = secret_service_store_finish(talk.service(), result, &error);
  g_object_unref(result);
  if (!stored) {
    talk.failed(error, reply);
    return reply;
  }
  reply.status = KeyringStatus::Ok;
  return reply;
}

KeyringReply Keyring::remove(std::string_view service, std::string_view key) const {
  KeyringReply reply;
  Conversation talk(_options.timeout);
  if (!talk.open(reply)) return reply;
  Attributes attributes(service, key);
  GAsyncResult* result = talk.run([&](Slot* slot) {
    secret_service_clear(talk.service(), generic_schema(), attributes.table, nullptr, on_step_done, slot);
  });
  if (result == nullptr) {
    talk.timed_out(reply);
    return reply;
  }
  GError* error = nullptr;
  secret_service_clear_finish(talk.service(), result, &error);  // false without error: nothing to remove
  g_object_unref(result);
  if (error != nullptr) {
    talk.failed(error, reply);
    return reply;
  }
  // Entries that stayed locked were not removed.
  if (!left_locked(talk, attributes, reply)) reply.status = KeyringStatus::Ok;
  return reply;
}

}  // namespace korvex
