/*
 * Wraps one Tcl interpreter with Tk and converts every string between UTF-8 and Tcl's internal
 * form as it crosses. Commands are run from word vectors, and C++ callbacks (commands, write
 * traces, timers, posted functions) are bridged into Tcl through heap entries that point back to
 * Tk::Impl. Exceptions from callbacks become Tcl errors or background errors, and those reach the
 * error sink through the ::korvex::background_error handler. Every member except post and
 * on_ui_thread checks that it runs on the thread that built the object. post hands work to that
 * thread through a shared, mutex-guarded PostBox and one Tcl event queued to that thread. The
 * destructor marks the box dead, drops timers and traces, destroys "." and deletes the
 * interpreter, in that order.
 */
#include "platform/tk.hpp"

#include "platform/error.hpp"
#include "platform/tcl_notifier.hpp"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace korvex {

// ---------------------------------------------------------------------------
// Text at the boundary

namespace tcl_text {
namespace {

// Three bytes stand in for each dropped byte, so the output can be longer than the input; to_tcl
// reserves a little headroom for this.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The caller keeps cp at or below 0xFFFF; it is used for surrogate halves, e.g. 0xD83D becomes ED
// A0 BD.
void put_three(std::string& out, unsigned cp) {
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// For cp in 0x10000..0x10FFFF, e.g. 0x1F600 becomes F0 9F 98 80.
void put_four(std::string& out, unsigned cp) {
  out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Length of the valid UTF-8 sequence (no surrogates, no overlong forms) starting at
// `i`, or 0 when the bytes there are not one.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  // Each byte is read as unsigned so that comparisons against 0x80 and above work whatever the
  // signedness of char.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  // NUL counts as a valid one-byte sequence here; to_tcl rewrites it separately.
  if (c < 0x80) return 1;
  // Leads C0 and C1 are excluded because they could only encode overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_cont(b(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !is_cont(b(i + 1)) || !is_cont(b(i + 2))) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !is_cont(b(i + 1)) || !is_cont(b(i + 2)) || !is_cont(b(i + 3))) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes (80..BF) and leads F5..FF end up here.
  return 0;
}

// Only valid where valid_sequence returned 4; joins the lead's low three bits with six bits from
// each continuation byte.
unsigned decode_four(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
  return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// A surrogate written as a three-byte sequence (ED A0..BF xx): its code, or 0.
unsigned surrogate_at(std::string_view s, std::size_t i) {
  // Fewer than three bytes left cannot hold a surrogate, and this check also keeps the reads below
  // in range.
  if (s.size() - i < 3) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || !is_cont(b2)) return 0;
  // The lead ED fixes the top four bits as D, so the code is D000 plus twelve bits. Because b1 is
  // at least A0, the result lies in D800..DFFF; e.g. ED A0 BD gives 0xD83D.
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

}  // namespace

// Walks the input one sequence at a time. Valid sequences are copied, NUL and four-byte characters
// are rewritten in Tcl's form, and each byte that starts no valid sequence becomes one U+FFFD.
std::string to_tcl(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t n = valid_sequence(utf8, i);
    // Only one byte is consumed, so decoding resynchronises at the next byte; a truncated E2 82
    // yields two replacements.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Rewriting NUL as C0 80 keeps the converted string free of zero bytes, so it can also pass
    // through C-string APIs such as Tcl_Merge.
    if (n == 1 && utf8[i] == '\0') {
      out += "\xC0\x80";
    } else if (n == 4) {
      // For U+1F600, cp is 0xF600, the high half is 0xD83D and the low half is 0xDE00.
      const unsigned cp = decode_four(utf8, i) - 0x10000;
      put_three(out, 0xD800 | (cp >> 10));
      put_three(out, 0xDC00 | (cp & 0x3FF));
    } else {
      out.append(utf8.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Reverses to_tcl. The two Tcl-specific forms are tested before valid_sequence, because
// valid_sequence rejects both the C0 lead and ED A0..BF.
std::string from_tcl(std::string_view tcl) {
  std::string out;
  out.reserve(tcl.size());
  std::size_t i = 0;
  while (i < tcl.size()) {
    const auto c = static_cast<unsigned char>(tcl[i]);
    if (c == 0xC0 && i + 1 < tcl.size() && static_cast<unsigned char>(tcl[i + 1]) == 0x80) {
      out.push_back('\0');
      i += 2;
      continue;
    }
    if (const unsigned high = surrogate_at(tcl, i)) {
      const unsigned low = surrogate_at(tcl, i + 3);
      // A pair needs a high half (D800..DBFF) immediately followed by a low half; surrogate_at
      // returns 0 at the end or on anything else, so that case fails here. D83D then DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (high <= 0xDBFF && low >= 0xDC00) {
        put_four(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
      } else {
        out += kReplacement;
        i += 3;
      }
      continue;
    }
    const std::size_t n = valid_sequence(tcl, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(tcl.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace tcl_text

// ---------------------------------------------------------------------------
// The interpreter

namespace {

// The returned object has no references yet; callers either take one (eval) or pass it straight to
// a Tcl call that stores it.
Tcl_Obj* new_obj(std::string_view utf8) {
  const std::string t = tcl_text::to_tcl(utf8);
  return Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
}

// The explicit length is used so the text is read by its reported length rather than up to a
// terminator.
std::string obj_text(Tcl_Obj* obj) {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj, &len);
  return tcl_text::from_tcl(std::string_view(s, static_cast<std::size_t>(len)));
}

std::string result_text(Tcl_Interp* interp) { return obj_text(Tcl_GetObjResult(interp)); }

// Process-wide set-up, done once however many Tk objects are made; the notifier is installed
// before Tcl_FindExecutable runs.
void init_tcl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    tcl_notifier::install();
    Tcl_FindExecutable(nullptr);
  });
}

// Writes the report and a newline in one fwrite, then flushes so the report is out before any
// abort.
void default_sink(const std::string& report) {
  const std::string line = report + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

namespace {

// Passed to command_proc as client data; Tcl owns it and command_delete_proc frees it when the
// command is deleted, replaced or the interpreter goes.
struct CommandEntry {
  Tk::Impl* impl;
  Tk::CommandFn fn;
};

// Owned by Impl::traces for the object's life; the name is kept in Tcl form so the destructor can
// untrace with the same name and pointer.
struct TraceEntry {
  Tk::Impl* impl;
  std::string name;  // Tcl form
  std::function<void()> fn;
};

// Owned through Impl::timers until it fires (timer_proc takes it), is cancelled, or the destructor
// frees it.
struct TimerEntry {
  Tk::Impl* impl;
  Tk::TimerId id;
  Tcl_TimerToken token = nullptr;
  std::function<void()> fn;
};

// Shared by Tk::Impl and each queued PostEvent, so it outlives the Tk object while an event is
// still queued. The mutex guards items, alive and event_queued. event_queued keeps at most one
// PostEvent queued; later posts only append.
struct PostBox {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool alive = true;
  bool event_queued = false;
  Tk::Impl* impl = nullptr;  // used on the UI thread only, while alive
};

// Allocated with Tcl_Alloc and left for Tcl to free once post_event_proc returns 1. The shared_ptr
// lives on the heap because no constructor runs on this raw memory.
struct PostEvent {
  Tcl_Event header;  // first, as Tcl requires
  std::shared_ptr<PostBox>* box;
};

}  // namespace

// Held by unique_ptr, so its address stays fixed while entries handed to Tcl point at it.
struct Tk::Impl {
  Tcl_Interp* interp = nullptr;
  std::thread::id ui_thread;
  // Tcl's identity for the UI thread; post uses it from other threads to queue and wake.
  Tcl_ThreadId tcl_thread = nullptr;
  ErrorSink sink = default_sink;
  // Pre-incremented, so the first generated command is ::korvex::cmd1.
  std::uint64_t next_command = 0;
  // Pre-incremented, so no timer ever gets the id 0.
  TimerId next_timer = 0;
  // Holds only timers that have neither fired nor been cancelled; pending_timers reports its size.
  std::map<TimerId, TimerEntry*> timers;
  std::vector<std::unique_ptr<TraceEntry>> traces;
  std::shared_ptr<PostBox> postbox = std::make_shared<PostBox>();

  // Writes a fixed literal with fwrite and aborts instead of throwing, so nothing further touches
  // Tcl state from the wrong thread.
  void require_ui_thread() const {
    if (std::this_thread::get_id() == ui_thread) return;
    static constexpr char kMsg[] = "korvex: Tcl/Tk used outside the UI thread; aborting\n";
    std::fwrite(kMsg, 1, sizeof kMsg - 1, stderr);
    std::abort();
  }

  // Hands `message` to Tcl's background-error handling, keeping the interpreter's
  // current result (a trace may run in the middle of a command).
  void report_background(const std::string& message) {
    // Tcl_BackgroundException queues the bgerror handler with this result and error info;
    // restoring afterwards puts back the result of the command that was running.
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_SetObjResult(interp, new_obj(message));
    Tcl_AddErrorInfo(interp, "\n    (in a C++ callback)");
    Tcl_BackgroundException(interp, TCL_ERROR);
    Tcl_RestoreInterpState(interp, saved);
  }

  // Every callback that Tcl invokes (traces, timers, posts) goes through here, so no exception
  // unwinds through Tcl's C frames.
  void run_guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      report_background(e.what());
    } catch (...) {
      report_background("unknown C++ exception");
    }
  }

  // Each word becomes exactly one object, so nothing in it is parsed or substituted. The
  // references taken keep the words alive during evaluation. On success the result comes back with
  // one extra reference, which the caller must release, because later evaluation can replace the
  // interpreter's result.
  Tcl_Obj* eval(const std::vector<std::string_view>& words) {
    require_ui_thread();
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (auto w : words) {
      Tcl_Obj* o = new_obj(w);
      Tcl_IncrRefCount(o);
      objv.push_back(o);
    }
    // TCL_EVAL_GLOBAL runs the command at global level, so variable names mean globals even when
    // this is called from inside a trace or procedure.
    const int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
    if (rc != TCL_OK) throw Error(result_text(interp));
    Tcl_Obj* result = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(result);
    return result;
  }

  std::string eval_text(const std::vector<std::string_view>& words) {
    Tcl_Obj* r = eval(words);
    std::string text = obj_text(r);
    Tcl_DecrRefCount(r);
    return text;
  }

  // elems point into r's list form, so they are read only while r is still held. On a parse error
  // the message is copied before r is released.
  std::vector<std::string> eval_list(const std::vector<std::string_view>& words) {
    Tcl_Obj* r = eval(words);
    int n = 0;
    Tcl_Obj** elems = nullptr;
    if (Tcl_ListObjGetElements(interp, r, &n, &elems) != TCL_OK) {
      const std::string msg = result_text(interp);
      Tcl_DecrRefCount(r);
      throw Error(msg);
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(obj_text(elems[i]));
    Tcl_DecrRefCount(r);
    return out;
  }
};

namespace {

// objv[0] is the command name and is skipped: "cmd a b" gives args {"a", "b"}. An exception sets
// its text as the result and returns TCL_ERROR, which reaches the Tcl caller or, for widget
// callbacks, bgerror.
int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* entry = static_cast<CommandEntry*>(data);
  try {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
    for (int i = 1; i < objc; ++i) args.push_back(obj_text(objv[i]));
    const std::string result = entry->fn(args);
    Tcl_SetObjResult(interp, new_obj(result));
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, new_obj(e.what()));
  } catch (...) {
    Tcl_SetObjResult(interp, new_obj("unknown C++ exception"));
  }
  return TCL_ERROR;
}

void command_delete_proc(ClientData data) { delete static_cast<CommandEntry*>(data); }

// Returning null lets the write stand. When the interpreter is being destroyed, fn is not run,
// since the Tk object is then mid-teardown.
char* trace_proc(ClientData data, Tcl_Interp*, const char*, const char*, int flags) {
  if (flags & TCL_INTERP_DESTROYED) return nullptr;
  auto* entry = static_cast<TraceEntry*>(data);
  entry->impl->run_guarded(entry->fn);
  return nullptr;
}

// The map entry is erased before fn runs, so cancel_after with this id inside fn finds nothing and
// does not free the running entry. The unique_ptr frees the entry when fn returns.
void timer_proc(ClientData data) {
  auto* entry = static_cast<TimerEntry*>(data);
  Tk::Impl* impl = entry->impl;
  impl->timers.erase(entry->id);
  std::unique_ptr<TimerEntry> owned(entry);
  impl->run_guarded(owned->fn);
}

// holder frees the heap shared_ptr on every return, dropping this event's share of the box.
// event_queued is cleared under the lock, so a post arriving while items run queues a new event.
// Items run outside the lock, so fn may itself call post. The destructor clears alive on this same
// thread, and rechecking between items stops calls into a destroyed Impl. Returning 1 tells Tcl
// the event is done and may be freed.
int post_event_proc(Tcl_Event* event, int) {
  auto* ev = reinterpret_cast<PostEvent*>(event);
  std::unique_ptr<std::shared_ptr<PostBox>> holder(ev->box);
  PostBox& box = **holder;
  std::deque<std::function<void()>> items;
  {
    std::lock_guard lock(box.mutex);
    box.event_queued = false;
    if (!box.alive) return 1;
    items.swap(box.items);
  }
  for (auto& fn : items) {
    if (!box.alive) break;
    box.impl->run_guarded(fn);
  }
  return 1;
}

}  // namespace

Tk::Tk(std::string_view app_name) : _impl(std::make_unique<Impl>()) {
  init_tcl_once();
  // Recorded before any call below, since call and create_command check it.
  _impl->ui_thread = std::this_thread::get_id();
  _impl->tcl_thread = Tcl_GetCurrentThread();
  _impl->postbox->impl = _impl.get();
  Tcl_Interp* interp = Tcl_CreateInterp();
  const std::string name(app_name);
  // argv0 is set before Tk_Init, which reads it for the application name.
  Tcl_SetVar2Ex(interp, "argv0", nullptr, new_obj(name), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "tcl_interactive", nullptr, Tcl_NewIntObj(0), TCL_GLOBAL_ONLY);
  // The constructor is abandoned on failure and its destructor will not run, so the interpreter is
  // deleted here.
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    const std::string msg = result_text(interp);
    Tcl_DeleteInterp(interp);
    throw Error(msg);
  }
  // Stored only after both inits succeed; the calls below need it.
  _impl->interp = interp;
  // Other programs on the display could otherwise run commands in this interpreter
  // (and read masked entries) through Tk's send; deleting the command also removes
  // the application from the display's registry.
  Tcl_DeleteCommand(interp, "send");
  // An empty body just creates the ::korvex namespace, so commands can be made inside it.
  call({"namespace", "eval", "::korvex", ""});
  // Tcl calls the handler with the message and an options list. A non-empty -errorinfo (the full
  // trace) replaces the bare message. Options are read in pairs, and a trailing odd element is
  // ignored.
  create_command("::korvex::background_error", [impl = _impl.get()](const std::vector<std::string>& args) {
    std::string trace = args.empty() ? std::string() : args[0];
    if (args.size() > 1) {
      const auto opts = split_list(args[1]);
      for (std::size_t i = 0; i + 1 < opts.size(); i += 2) {
        if (opts[i] == "-errorinfo" && !opts[i + 1].empty()) trace = opts[i + 1];
      }
    }
    impl->sink("Exception in Tk callback\n" + trace);
    return std::string();
  });
  // The empty string names the current interpreter, so the handler is installed for this one.
  call({"interp", "bgerror", "", "::korvex::background_error"});
}

// Teardown order matters. Marking the box dead first makes later posts return at once and a queued
// event drop its items. Timers are taken off Tcl before being freed so none can fire. Traces are
// removed so that no write during destroy or deletion calls trace_proc.
Tk::~Tk() {
  if (!_impl || !_impl->interp) return;
  _impl->require_ui_thread();
  {
    std::lock_guard lock(_impl->postbox->mutex);
    _impl->postbox->alive = false;
    _impl->postbox->items.clear();
  }
  for (auto& [id, entry] : _impl->timers) {
    Tcl_DeleteTimerHandler(entry->token);
    delete entry;
  }
  _impl->timers.clear();
  for (auto& t : _impl->traces) {
    Tcl_UntraceVar2(_impl->interp, t->name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, trace_proc,
                    t.get());
  }
  if (Tk_MainWindow(_impl->interp) != nullptr) {
    // Built by hand rather than through eval, whose error would throw; a destructor must not
    // throw, so the result is ignored.
    Tcl_Obj* words[2] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
    for (Tcl_Obj* o : words) Tcl_IncrRefCount(o);
    (void)Tcl_EvalObjv(_impl->interp, 2, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* o : words) Tcl_DecrRefCount(o);
  }
  // Deleting the interpreter deletes every command, and command_delete_proc frees each
  // CommandEntry.
  Tcl_DeleteInterp(_impl->interp);
  _impl->interp = nullptr;
}

std::string Tk::call(std::initializer_list<std::string_view> words) {
  return _impl->eval_text(std::vector<std::string_view>(words));
}

std::string Tk::call(const std::vector<std::string>& words) {
  return _impl->eval_text(std::vector<std::string_view>(words.begin(), words.end()));
}

std::vector<std::string> Tk::call_list(std::initializer_list<std::string_view> words) {
  return _impl->eval_list(std::vector<std::string_view>(words));
}

std::vector<std::string> Tk::call_list(const std::vector<std::string>& words) {
  return _impl->eval_list(std::vector<std::string_view>(words.begin(), words.end()));
}

// Elements are converted first so Tcl_Merge quotes the Tcl form; e.g. "Segoe UI", "10", "bold"
// merge to {Segoe UI} 10 bold. The merged text is Tcl's memory and is freed with Tcl_Free.
std::string Tk::make_list(const std::vector<std::string>& elements) {
  std::vector<std::string> converted;
  converted.reserve(elements.size());
  for (const auto& e : elements) converted.push_back(tcl_text::to_tcl(e));
  std::vector<const char*> argv;
  argv.reserve(converted.size());
  for (const auto& c : converted) argv.push_back(c.c_str());
  char* merged = Tcl_Merge(static_cast<int>(argv.size()), argv.data());
  std::string out = tcl_text::from_tcl(merged);
  Tcl_Free(merged);
  return out;
}

// The root "." gets no extra dot, so "." and "a" give ".a" rather than "..a".
std::string Tk::child_path(std::string_view parent, std::string_view name) {
  std::string path(parent);
  if (path != ".") path += ".";
  path += name;
  return path;
}

// With a null interpreter Tcl_SplitList leaves no message, so the error text is built here. argv
// comes back as one block and is freed with one Tcl_Free.
std::vector<std::string> Tk::split_list(std::string_view list) {
  const std::string converted = tcl_text::to_tcl(list);
  int argc = 0;
  const char** argv = nullptr;
  if (Tcl_SplitList(nullptr, converted.c_str(), &argc, &argv) != TCL_OK) {
    throw Error("not a valid Tcl list: " + std::string(list));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) out.push_back(tcl_text::from_tcl(argv[i]));
  Tcl_Free(reinterpret_cast<char*>(argv));
  return out;
}

// TCL_LEAVE_ERR_MSG leaves the reason in the result for the thrown Error. Write traces, including
// trace_writes callbacks, run inside this call.
void Tk::set_var(std::string_view name, std::string_view value) {
  _impl->require_ui_thread();
  const std::string n = tcl_text::to_tcl(name);
  if (Tcl_SetVar2Ex(_impl->interp, n.c_str(), nullptr, new_obj(value), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) ==
      nullptr) {
    throw Error(result_text(_impl->interp));
  }
}

std::string Tk::get_var(std::string_view name) {
  _impl->require_ui_thread();
  const std::string n = tcl_text::to_tcl(name);
  // The object belongs to the variable, so it is turned into a string at once.
  Tcl_Obj* v = Tcl_GetVar2Ex(_impl->interp, n.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (v == nullptr) throw Error(result_text(_impl->interp));
  return obj_text(v);
}

void Tk::set_bool(std::string_view name, bool value) { set_var(name, value ? "1" : "0"); }

bool Tk::get_bool(std::string_view name) {
  _impl->require_ui_thread();
  const std::string n = tcl_text::to_tcl(name);
  Tcl_Obj* v = Tcl_GetVar2Ex(_impl->interp, n.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (v == nullptr) throw Error(result_text(_impl->interp));
  int b = 0;
  if (Tcl_GetBooleanFromObj(_impl->interp, v, &b) != TCL_OK) throw Error(result_text(_impl->interp));
  return b != 0;
}

bool Tk::var_exists(std::string_view name) {
  _impl->require_ui_thread();
  const std::string n = tcl_text::to_tcl(name);
  // Without TCL_LEAVE_ERR_MSG, a missing variable leaves the interpreter's result untouched.
  return Tcl_GetVar2Ex(_impl->interp, n.c_str(), nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

void Tk::trace_writes(std::string_view name, std::function<void()> fn) {
  _impl->require_ui_thread();
  // The entry is added to traces only after Tcl accepts the trace; on failure the unique_ptr frees
  // it. It sits on the heap, so its address survives growth of the vector.
  auto entry = std::make_unique<TraceEntry>(TraceEntry{_impl.get(), tcl_text::to_tcl(name), std::move(fn)});
  if (Tcl_TraceVar2(_impl->interp, entry->name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, trace_proc,
                    entry.get()) != TCL_OK) {
    throw Error(result_text(_impl->interp));
  }
  _impl->traces.push_back(std::move(entry));
}

void Tk::create_command(std::string_view name, CommandFn fn) {
  _impl->require_ui_thread();
  const std::string n = tcl_text::to_tcl(name);
  auto* entry = new CommandEntry{_impl.get(), std::move(fn)};
  // From here Tcl owns entry; replacing an existing command of this name runs the old delete proc,
  // which frees the old entry.
  Tcl_CreateObjCommand(_impl->interp, n.c_str(), command_proc, entry, command_delete_proc);
}

std::string Tk::create_command(std::function<void()> fn) {
  _impl->require_ui_thread();
  // The counter never goes back, so a name is never reused within this object. The wrapper ignores
  // its arguments and returns an empty result.
  const std::string name = "::korvex::cmd" + std::to_string(++_impl->next_command);
  create_command(name, [fn = std::move(fn)](const std::vector<std::string>&) {
    fn();
    return std::string();
  });
  return name;
}

void Tk::delete_command(std::string_view name) {
  _impl->require_ui_thread();
  const std::string n = tcl_text::to_tcl(name);
  // Deleting runs command_delete_proc, which frees the entry; a name with no command is ignored.
  Tcl_DeleteCommand(_impl->interp, n.c_str());
}

Tk::TimerId Tk::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  _impl->require_ui_thread();
  auto* entry = new TimerEntry{_impl.get(), ++_impl->next_timer, nullptr, std::move(fn)};
  // A negative delay is clamped to 0, so the timer fires at the next event processing.
  const auto ms = delay.count() < 0 ? 0 : delay.count();
  entry->token = Tcl_CreateTimerHandler(static_cast<int>(ms), timer_proc, entry);
  _impl->timers.emplace(entry->id, entry);
  return entry->id;
}

void Tk::cancel_after(TimerId id) {
  _impl->require_ui_thread();
  const auto it = _impl->timers.find(id);
  // Ids that fired, were cancelled or were never issued are not in the map, so nothing happens for
  // them.
  if (it == _impl->timers.end()) return;
  Tcl_DeleteTimerHandler(it->second->token);
  delete it->second;
  _impl->timers.erase(it);
}

std::size_t Tk::pending_timers() const {
  _impl->require_ui_thread();
  return _impl->timers.size();
}

// The lock covers only the box update; allocation and queueing happen after it. Only the caller
// that sets event_queued queues an event, so three posts made before the UI thread wakes share one
// event and run in order. Once the box is dead, fn is dropped. Tcl_ThreadAlert wakes the UI
// thread's notifier if it is waiting.
void Tk::post(std::function<void()> fn) {
  std::shared_ptr<PostBox> box = _impl->postbox;
  bool queue_event = false;
  {
    std::lock_guard lock(box->mutex);
    if (!box->alive) return;
    box->items.push_back(std::move(fn));
    if (!box->event_queued) {
      box->event_queued = true;
      queue_event = true;
    }
  }
  if (!queue_event) return;
  auto* ev = reinterpret_cast<PostEvent*>(Tcl_Alloc(sizeof(PostEvent)));
  ev->header.proc = post_event_proc;
  ev->header.nextPtr = nullptr;
  ev->box = new std::shared_ptr<PostBox>(std::move(box));
  Tcl_ThreadQueueEvent(_impl->tcl_thread, &ev->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(_impl->tcl_thread);
}

void Tk::main_loop() {
  _impl->require_ui_thread();
  Tk_MainLoop();
}

bool Tk::do_one_event(bool wait) {
  _impl->require_ui_thread();
  // With wait false this returns false at once when nothing is pending.
  return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

void Tk::update() {
  _impl->require_ui_thread();
  // Loops until no event of any kind, idle tasks included, is pending.
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
  }
}

bool Tk::main_window_exists() const {
  _impl->require_ui_thread();
  return Tk_MainWindow(_impl->interp) != nullptr;
}

void Tk::set_error_sink(ErrorSink sink) {
  _impl->require_ui_thread();
  // An empty sink restores the default, so background_error always has a callable sink.
  _impl->sink = sink ? std::move(sink) : ErrorSink(default_sink);
}

// Makes no thread check, so any thread may ask.
bool Tk::on_ui_thread() const { return std::this_thread::get_id() == _impl->ui_thread; }

}  // namespace korvex
