#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/thread_annotations.h"

namespace orvel::api {

using base::Error;
using base::Json;
using base::OrderedJson;

// ---------------------------------------------------------------------------------------------
// Transport: libcurl with one multi+easy pair per request in flight, kept in a small idle pool so
// that the next request reuses the open connection. The multi interface lets a cancelled context
// wake the wait at once (curl_multi_wakeup) instead of waiting for the next progress tick.

namespace detail {

namespace {

// An option that libcurl refused: a libcurl older than its headers (a Mac's system one) answers
// CURLE_UNKNOWN_OPTION instead of applying it, and the request must not go out without it.
Error refused(CURLcode code, const char* option) {
  return base::Errorf("the HTTP library refused {}: {}", option, curl_easy_strerror(code));
}
#define ORVEL_SETOPT(handle, option, value)                                    \
  do {                                                                         \
    if (CURLcode c_ = curl_easy_setopt(handle, option, value); c_ != CURLE_OK) \
      return refused(c_, #option);                                             \
  } while (0)

// Runs curl's global setup once per process, however many transports are made and from whichever
// threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi+easy pair whose fixed options are set once, when it is made; each request sets only
// what changes (address, body, the call's buffers). The connection stays open between requests.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The easy handle goes first, as curl asks for. The null checks are for a pair that take() could
  // make only in part.
  ~Conn() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// State of one transfer, handed to curl's callbacks.
struct Transfer {
  // Borrowed from the caller of Post, which outlives the transfer.
  const base::Context* ctx = nullptr;
  std::string body;
  bool cut = false;  // the answer was longer than the limit; the rest was not read
};

// The body never grows past the limit, so room cannot wrap below zero. A chunk that fills it
// exactly is accepted; only a further byte counts as a cut.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = Limits::kMaxBody - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Keep what fits and stop the transfer: a short count makes curl end it here.
  t->body.append(data, room);
  t->cut = true;
  // With room for 10 bytes and a chunk of 16, 10 are kept and 10 is returned. curl then fails with
  // a write error, which Post takes as success because cut is set.
  return room;
}

// A result other than 0 makes curl abort the transfer, which Post reports as a cancellation. This
// catches a context that ends while curl is busy and not waiting.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

Error restrictProtocols(const std::function<int(const char* names)>& byNames,
                        const std::function<int(long mask)>& byMask) {
  int c = byNames("http,https");
  if (c == CURLE_OK) return {};
  if (c != CURLE_UNKNOWN_OPTION) return refused(static_cast<CURLcode>(c), "CURLOPT_PROTOCOLS_STR");
  c = byMask(CURLPROTO_HTTP | CURLPROTO_HTTPS);
  if (c != CURLE_OK) return refused(static_cast<CURLcode>(c), "CURLOPT_PROTOCOLS");
  return {};
}

class Transport {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };

  Transport() {
    // Has to come before the share handle, or any other curl handle, is made.
    globalInit();
    share_ = curl_share_init();
    // Without a share handle requests still work; each handle then keeps its own lookups and TLS
    // sessions.
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      // Connections themselves stay per handle (sharing them across threads is not supported);
      // name lookups and TLS sessions are shared.
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // Pairs in use by a running Post are not in idle_, so no request may be in flight here.
  ~Transport() {
    idle_.clear();  // the easy handles must go before the share and the headers they use
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  // The headers of every request; set once, before the first.
  Error SetHeaders(const std::vector<std::string>& headers) {
    curl_slist* hl = nullptr;
    for (const auto& h : headers) {
      // On failure curl_slist_append returns null and leaves the old list alone, so hl must be
      // kept apart to be freed.
      curl_slist* next = curl_slist_append(hl, h.c_str());
      if (next == nullptr) {
        curl_slist_free_all(hl);
        return Error::New("out of memory for the request headers");
      }
      hl = next;
    }
    // curl does not copy the list, so it has to live until the last handle is gone.
    headers_ = hl;
    return {};
  }

  // Posts body to url. `answered` tells the caller whether a failure happened after the answer
  // had begun (a read failure) or before (a transport failure).
  base::Result<Response> Post(const base::Context& ctx, const std::string& url,
                              const std::string& body, bool* answered) {
    *answered = false;
    if (ctx.done()) return ctx.err();
    if (headers_ == nullptr) return Error::New("out of memory for the request headers");
    auto taken = take();
    if (!taken.ok()) return taken.error();
    std::unique_ptr<Conn> c = std::move(taken).value();

    Transfer t;
    t.ctx = &ctx;
    CURL* e = c->easy;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    if (Error err = requestOptions(e, url, body, t, errbuf.data())) {
      reset(e);
      give(std::move(c));
      return err;
    }

    if (curl_multi_add_handle(c->multi, e) != CURLM_OK) {
      return Error::New("cannot start the HTTP request");
    }
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    bool failedMulti = false;
    {
      // Wakes the wait below as soon as ctx ends; unregistered before the handle is reused.
      CURLM* multi = c->multi;
      base::CancelHook hook = ctx.on_cancel([multi] { curl_multi_wakeup(multi); });
      int running = 1;
      while (true) {
        if (curl_multi_perform(c->multi, &running) != CURLM_OK) {
          failedMulti = true;
          break;
        }
        if (running == 0) break;
        if (ctx.done()) {
          cancelled = true;
          break;
        }
        if (curl_multi_poll(c->multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
          failedMulti = true;
          break;
        }
        if (ctx.done()) {
          cancelled = true;
          break;
        }
      }
      if (!cancelled && !failedMulti) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(c->multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == e) code = m->data.result;
        }
      }
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(c->multi, e);
    *answered = status != 0;

    Error err;
    if (cancelled || code == CURLE_ABORTED_BY_CALLBACK) {
      err = ctx.err();
      if (!err) err = Error::New("request aborted");
    } else if (failedMulti) {
      err = Error::New("the HTTP engine failed");
    } else if (code == CURLE_WRITE_ERROR && t.cut) {
      // The answer was longer than the limit: what fits is the answer.
    } else if (code != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(code);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      err = code == CURLE_OPERATION_TIMEDOUT ? Error::OfKind(text, base::ErrDeadlineExceeded())
                                             : Error::New(text);
    }
    // A handle whose transfer was cut off has closed its connection; curl knows and will open
    // a new one next time, so every handle can go back to the pool, without pointers into this
    // call's buffers.
    reset(e);
    give(std::move(c));
    if (err) return err;
    return Response{status, std::move(t.body)};
  }

 private:
  // Limits the pairs kept for later, not the requests in flight: with six at once, six pairs exist
  // and four remain afterwards.
  static constexpr std::size_t kIdleMax = 4;

  static Error requestOptions(CURL* e, const std::string& url, const std::string& body, Transfer& t,
                              char* errbuf) {
    ORVEL_SETOPT(e, CURLOPT_URL, url.c_str());
    ORVEL_SETOPT(e, CURLOPT_POSTFIELDS, body.data());
    ORVEL_SETOPT(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    ORVEL_SETOPT(e, CURLOPT_WRITEDATA, &t);
    ORVEL_SETOPT(e, CURLOPT_XFERINFODATA, &t);
    ORVEL_SETOPT(e, CURLOPT_ERRORBUFFER, errbuf);
    return {};
  }

  // Takes this call's buffers off the handle; clearing options never fails.
  static void reset(CURL* e) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  }

  Error fixedOptions(CURL* e) {
    Error err = restrictProtocols(
        [e](const char* names) -> int {
#if LIBCURL_VERSION_NUM >= 0x075500
          return curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, names);
#else
          (void)names;
          return CURLE_UNKNOWN_OPTION;
#endif
        },
        [e](long mask) -> int {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
          return curl_easy_setopt(e, CURLOPT_PROTOCOLS, mask);
#pragma GCC diagnostic pop
        });
    if (err) return err;
    ORVEL_SETOPT(e, CURLOPT_NOSIGNAL, 1L);
    ORVEL_SETOPT(e, CURLOPT_POST, 1L);
    ORVEL_SETOPT(e, CURLOPT_HTTPHEADER, headers_);
    ORVEL_SETOPT(e, CURLOPT_USERAGENT, "OrvelAgent");
    ORVEL_SETOPT(e, CURLOPT_TIMEOUT_MS, static_cast<long>(Limits::kTimeoutMs));
    ORVEL_SETOPT(e, CURLOPT_SSL_VERIFYPEER, 1L);
    ORVEL_SETOPT(e, CURLOPT_SSL_VERIFYHOST, 2L);
    ORVEL_SETOPT(e, CURLOPT_FOLLOWLOCATION, 0L);
    ORVEL_SETOPT(e, CURLOPT_WRITEFUNCTION, &onWrite);
    ORVEL_SETOPT(e, CURLOPT_NOPROGRESS, 0L);
    ORVEL_SETOPT(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    if (share_ != nullptr) ORVEL_SETOPT(e, CURLOPT_SHARE, share_);
    return {};
  }

  base::Result<std::unique_ptr<Conn>> take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    c->multi = curl_multi_init();
    c->easy = curl_easy_init();
    if (c->multi == nullptr || c->easy == nullptr) {
      return Error::New("cannot make an HTTP request handle");
    }
    if (Error err = fixedOptions(c->easy)) return err;
    return c;
  }

  // When four pairs are idle already, this one is destroyed and its connection closed.
  void give(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.size() < kIdleMax) idle_.push_back(std::move(c));
  }

  // curl takes a lock in one callback and releases it in the other, which the analysis cannot
  // follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<Transport*>(user);
    // One mutex per kind of shared data, so a name lookup does not hold up TLS session access.
    // unlock must work out the same index.
    self->locks_[static_cast<std::size_t>(data) % self->locks_.size()].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    auto* self = static_cast<Transport*>(user);
    self->locks_[static_cast<std::size_t>(data) % self->locks_.size()].unlock();
  }

  CURLSH* share_ = nullptr;
  curl_slist* headers_ = nullptr;  // set before the first request, read-only after
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Answer decoding: a missing key leaves the field empty; a key of the wrong type is an error.

namespace {

// Names a value's type for error texts. Signed, unsigned and floating numbers all come out as
// "number".
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::discarded:
      return "nothing";
    default:
      return "number";
  }
}

// A status of 5 gives: cannot read number "status" as a text.
Error wrongType(const char* key, const Json& v, const char* want) {
  return base::Errorf("cannot read {} {} as {}", typeName(v), base::Quote(key), want);
}

// Object members by name; null counts as absent.
const Json* member(const Json& obj, const char* key) {
  // The result points into obj and is valid only as long as obj is.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves *out as it was when the key is absent or null, so the struct's default stays.
Error readText(const Json& obj, const char* key, std::string* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, *v, "a text");
  *out = v->get<std::string>();
  return {};
}

// Takes whole numbers only: a value written as 30.0 is parsed as a floating number and refused.
Error readInt(const Json& obj, const char* key, std::int64_t* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // The parser stores numbers without a minus sign as unsigned, so they can be too large:
    // 9223372036854775807 still fits, one more would turn negative in the cast.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return wrongType(key, *v, "a 64-bit integer");
    *out = static_cast<std::int64_t>(u);
    return {};
  }
  // Only negative numbers get here when the value was parsed from text.
  if (v->is_number_integer()) {
    *out = v->get<std::int64_t>();
    return {};
  }
  return wrongType(key, *v, "a whole number");
}

// Null passes; the decoders then return an answer with all its fields at their defaults.
Error checkObject(const Json& v) {
  if (v.is_object() || v.is_null()) return {};
  return base::Errorf("cannot read {} as the answer object", typeName(v));
}

// Runs the readers in order and stops at the first error.
template <class... F>
Error firstError(F&&... readers) {
  // Once err is set, the remaining readers are skipped, but fields read before it keep their
  // values.
  Error err;
  ((err ? void() : void(err = readers())), ...);
  return err;
}

Error decode(const Json& v, PairAnswer* a) {
  if (Error e = checkObject(v)) return e;
  if (v.is_null()) return {};
  return firstError([&] { return readText(v, "status", &a->Status); },
                    [&] { return readText(v, "user_code", &a->UserCode); },
                    [&] { return readInt(v, "expires_in", &a->ExpiresIn); },
                    [&] { return readText(v, "machine_id", &a->MachineID); },
                    [&] { return readText(v, "name", &a->Name); });
}

// For answers made of a status and an interval. Neither has to be present: a missing status stays
// empty, and judging it is left to the caller.
template <class A>
Error decodeStatusInterval(const Json& v, A* a) {
  if (Error e = checkObject(v)) return e;
  if (v.is_null()) return {};
  return firstError([&] { return readText(v, "status", &a->Status); },
                    [&] { return readInt(v, "interval", &a->Interval); });
}

template <class A>
Error decodeStatus(const Json& v, A* a) {
  if (Error e = checkObject(v)) return e;
  if (v.is_null()) return {};
  return readText(v, "status", &a->Status);
}

// Reads the shared fields first and then the list; one bad command fails the whole answer.
Error decode(const Json& v, CommandsAnswer* a) {
  if (Error e = decodeStatusInterval(v, a)) return e;
  if (v.is_null()) return {};
  const Json* list = member(v, "commands");
  if (list == nullptr) return {};
  if (!list->is_array()) return wrongType("commands", *list, "a list");
  for (const Json& item : *list) {
    Command c;
    // A null entry is kept as an empty command, so the list has as many commands as the answer.
    if (!item.is_null()) {
      if (!item.is_object()) return wrongType("commands", item, "a command object");
      if (Error e = firstError([&] { return readText(item, "id", &c.ID); },
                               [&] { return readText(item, "kind", &c.Kind); })) {
        return e;
      }
      // Uses find and not member, so an explicit null is kept as the text "null", while a missing
      // key leaves the text empty.
      auto it = item.find("args");
      if (it != item.end()) c.Args.text = base::DumpJson(*it);
    }
    a->Commands.push_back(std::move(c));
  }
  return {};
}

// The argument object with its keys in alphabetical order, whatever order they were added in.
class Args {
 public:
  // Returns the object itself so that calls can be chained.
  Args& set(std::string key, OrderedJson value) {
    items_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // Moves the values out, so it can be called only once per Args.
  OrderedJson object() {
    // The sort is stable, so of two values set for the same key the later one is written last and
    // wins.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    OrderedJson o = OrderedJson::object();
    for (auto& [k, v] : items_) o[k] = std::move(v);
    return o;
  }

 private:
  std::vector<std::pair<std::string, OrderedJson>> items_;
};

// A list argument that must never go out as null.
OrderedJson listOrEmpty(const OrderedJson& v) {
  if (v.is_null() || v.is_discarded()) return OrderedJson::array();
  return v;
}

// Decodes into a fresh struct and drops it on error, so callers do not see a half-filled answer.
// The error names the function that was called.
template <class A, class D>
base::Result<A> decodeInto(const std::string& function, const Json& body, D decoder) {
  A a;
  if (Error e = decoder(body, &a)) return base::Wrapf(e, "{}: decoding answer", function);
  return a;
}

}  // namespace

// Gives "machine_report: HTTP 500", with the message added after another colon if there is one.
std::string HTTPError::Text() const {
  if (Message.empty()) return fmt::format("{}: HTTP {}", Function, Status);
  return fmt::format("{}: HTTP {}: {}", Function, Status, Message);
}

// Turns code "A1" and message "no such row" into "A1 no such row". A body that cannot be read this
// way gives an empty text, so the HTTP status is still reported; a code without a message also
// gives nothing.
std::string errorMessage(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok() || !parsed->is_object()) return "";
  std::string code;
  std::string message;
  if (readText(*parsed, "code", &code) || readText(*parsed, "message", &message)) return "";
  if (message.empty()) return "";
  // The limit is in bytes and applies to the message alone, so the result with its code can be a
  // little longer.
  if (message.size() > 200) message.resize(200);
  if (code.empty()) return message;
  return code + " " + message;
}

// Slashes at the end of the address are removed because call() adds a path that starts with one.
Client::Client(std::string baseURL, std::string anonKey)
    : baseURL_(std::string(base::TrimRight(baseURL, "/"))),
      anonKey_(std::move(anonKey)),
      http_(std::make_unique<detail::Transport>()) {
  // A failure leaves no headers, and every request then fails with that.
  (void)http_->SetHeaders({
      "apikey: " + anonKey_, "Authorization: Bearer " + anonKey_, "Content-Type: application/json",
      "Accept: application/json",
      "Expect:",  // no 100-continue round trip for larger bodies
  });
}

Client::~Client() = default;

std::shared_ptr<Client> New(std::string baseURL, std::string anonKey) {
  return std::make_shared<Client>(std::move(baseURL), std::move(anonKey));
}

// Writes *answer only on success. The text of an error shows the stage: encoding, building,
// posting, reading, an HTTP status or decoding.
Error Client::call(const base::Context& ctx, const std::string& function, const OrderedJson& args,
                   Json* answer) {
  std::string body;
  // Encoding can throw; the exception is turned into an Error here, like the other failures of a
  // call.
  try {
    body = base::DumpJson(args);
  } catch (const std::exception& e) {
    return base::Wrapf(Error::New(e.what()), "{}: encoding arguments", function);
  }
  const std::string url = baseURL_ + "/rest/v1/rpc/" + function;
  // curl sends header lines as they are given, so a line break in the key would start another
  // header. Checking before Post means that nothing is sent.
  if (url.find_first_of("\r\n") != std::string::npos ||
      anonKey_.find_first_of("\r\n") != std::string::npos) {
    return base::Wrapf(Error::New("line break in the address or the key"), "{}: building request",
                       function);
  }
  bool answered = false;
  auto res = http_->Post(ctx, url, body, &answered);
  if (!res.ok()) {
    // Once a status had arrived the failure belongs to reading the answer; otherwise the text
    // names the address that could not be reached.
    if (answered) return base::Wrapf(res.error(), "{}: reading answer", function);
    Error cause = base::Wrapf(res.error(), "Post {}", base::Quote(url));
    return base::Wrapf(cause, "{}", function);
  }
  if (res->status < 200 || res->status > 299) {
    // Errors often come with a JSON body, from which errorMessage takes the explanation.
    HTTPError h{function, static_cast<int>(res->status), errorMessage(res->body)};
    std::string text = h.Text();
    // The text is made before h is moved. The payload lets callers get at the status without
    // parsing the text.
    return Error::WithPayload(std::move(text), std::move(h));
  }
  auto parsed = base::ParseJson(res->body);
  if (!parsed.ok()) return base::Wrapf(parsed.error(), "{}: decoding answer", function);
  *answer = std::move(*parsed);
  return {};
}

base::Result<PairAnswer> Client::PairStart(const base::Context& ctx, const std::string& device_code,
                                           const std::string& name, const OrderedJson& specs,
                                           const std::string& version) {
  static const std::string fn = "machine_pair_start";
  OrderedJson args = Args()
                         .set("p_device_code", device_code)
                         .set("p_name", name)
                         .set("p_specs", specs)
                         .set("p_agent_version", version)
                         .object();
  // Stays unused when call fails, as the error is returned before anything is decoded.
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<PairAnswer>(fn, body,
                                [](const Json& v, PairAnswer* a) { return decode(v, a); });
}

base::Result<PairAnswer> Client::PairPoll(const base::Context& ctx,
                                          const std::string& device_code) {
  static const std::string fn = "machine_pair_poll";
  OrderedJson args = Args().set("p_device_code", device_code).object();
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<PairAnswer>(fn, body,
                                [](const Json& v, PairAnswer* a) { return decode(v, a); });
}

// The agent's report loop passes the link's device code as the token.
base::Result<ReportAnswer> Client::Report(const base::Context& ctx, const std::string& token,
                                          const OrderedJson& sample,
                                          const std::optional<OrderedJson>& specs,
                                          const std::string& version) {
  static const std::string fn = "machine_report";
  Args a;
  a.set("p_token", token).set("p_sample", sample);
  // Without specs the key is left out entirely and is not sent as null. A version given without
  // specs is ignored.
  if (specs.has_value()) {
    a.set("p_specs", *specs);
    if (!version.empty()) a.set("p_agent_version", version);
  }
  OrderedJson args = a.object();
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<ReportAnswer>(
      fn, body, [](const Json& v, ReportAnswer* r) { return decodeStatusInterval(v, r); });
}

base::Result<ReposAnswer> Client::ReposReport(const base::Context& ctx, const std::string& token,
                                              const OrderedJson& repos) {
  static const std::string fn = "machine_repos_report";
  // A null list would go out as null; listOrEmpty makes it [], which says that there are no
  // projects.
  OrderedJson args = Args().set("p_token", token).set("p_repos", listOrEmpty(repos)).object();
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<ReposAnswer>(
      fn, body, [](const Json& v, ReposAnswer* r) { return decodeStatusInterval(v, r); });
}

base::Result<GamesAnswer> Client::GameSessionsReport(const base::Context& ctx,
                                                     const std::string& token,
                                                     const OrderedJson& sessions) {
  static const std::string fn = "machine_game_sessions_report";
  // The same rule as for projects: no sessions are sent as [].
  OrderedJson args = Args().set("p_token", token).set("p_sessions", listOrEmpty(sessions)).object();
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<GamesAnswer>(fn, body,
                                 [](const Json& v, GamesAnswer* g) { return decodeStatus(v, g); });
}

// The answer's interval and commands come back together; an answer without a "commands" key gives
// an empty list.
base::Result<CommandsAnswer> Client::CommandsTake(const base::Context& ctx,
                                                  const std::string& token) {
  static const std::string fn = "machine_commands_take";
  OrderedJson args = Args().set("p_token", token).object();
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<CommandsAnswer>(fn, body,
                                    [](const Json& v, CommandsAnswer* c) { return decode(v, c); });
}

base::Result<FinishAnswer> Client::CommandsFinish(const base::Context& ctx,
                                                  const std::string& token, const std::string& id,
                                                  bool ok, const OrderedJson& result) {
  static const std::string fn = "machine_commands_finish";
  // The outcome is sent under the command's id. A null result goes out as {}, so p_result is not
  // null on the wire.
  OrderedJson args = Args()
                         .set("p_token", token)
                         .set("p_id", id)
                         .set("p_ok", ok)
                         .set("p_result", result.is_null() ? OrderedJson::object() : result)
                         .object();
  Json body;
  if (Error e = call(ctx, fn, args, &body)) return e;
  return decodeInto<FinishAnswer>(
      fn, body, [](const Json& v, FinishAnswer* f) { return decodeStatus(v, f); });
}

}  // namespace orvel::api
