#include "net/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/run_slots.h"
#include "base/text.h"
#include "base/url.h"
#include "net/curl_detail.h"
#include "version/version.h"

namespace ludra::net {

namespace curl_detail {

// Go's way of naming the operation in a transport error: "Get", "Post", ...
std::string op_name(std::string_view method) {
  if (method.empty()) return "";
  return std::string(method.substr(0, 1)) + text::ascii_lower(method.substr(1));
}

// The scheme before the first ":", "" when the URL has none.
std::string scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return text::ascii_lower(url.substr(0, colon));
}

// The host name of an http(s) URL, without user info, port or IPv6 brackets.
std::string host_of(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string bare = url::without_user_info(url);
  std::string_view rest = std::string_view(bare).substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string strip_crlf(std::string_view v) {
  std::string s(v);
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !t->request.allow_peer(&address->addr)) {
    t->peer_refused = true;
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer) starts the head over.
    t->response.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        t->response.status = t->response.status * 10 + (c - '0');
      }
    }
    t->fields.clear();
    return total;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // The blank line ends the head.
    t->response.headers.clear();
    for (const auto& [name, value] : t->fields) t->response.headers.add(name, value);
    int status = t->response.status;
    if (status == 101) {
      // No call asks to switch protocols: what follows a switch nobody asked for is no answer,
      // and would hold the caller for as long as the peer keeps the connection open.
      t->callback_error =
          CallError(t->request, Errc::upstream, "switched protocols unasked (status 101)");
      return 0;
    }
    if (t->request.success_at_head && status >= 200 && status <= 299) {
      t->answered = true;
      return 0;  // ends the transfer; the rest of the answer is never read
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field's value.
    if (!t->fields.empty()) t->fields.back().second += " " + std::string(content);
    return total;
  }
  size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->fields.emplace_back(trim(content.substr(0, colon)), trim(content.substr(colon + 1)));
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  size_t cap = t->request.max_answer_bytes;
  t->received += total;
  if (cap > 0 && t->received > cap) {
    t->callback_error = Error{
        Errc::upstream, op_name(t->request.method) + " " + fmt::quote(redact_url(t->request.url)) +
                            ": answer larger than " + std::to_string(cap) + " bytes"};
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->request.body_sink) {
    size_t keep = t->request.read_at_most;
    if (keep > 0 && t->response.body.size() + total >= keep) {
      t->response.body.append(data, keep - t->response.body.size());
      t->answered = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, total);
    return total;
  }
  Status st = t->request.body_sink(t->response, std::string_view(data, total));
  if (!st) {
    t->callback_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> n = t->request.body_source(buf, size * count);
  if (!n) {
    t->callback_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request.stop.stop_requested() ? 1 : 0;
}

// Sets the options of one transfer and keeps the first one curl refuses, so that a request curl
// cannot carry out as asked fails instead of going out without the option. Only the argument types
// curl's variadic setter reads are let through.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <class T>
  void set(CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "curl options take a long, a curl_off_t or a pointer");
    if (refused_ != CURLE_OK) return;
    if (CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK) {
      refused_ = rc;
      refused_option_ = option;
    }
  }

  // The refusal as an error; nullopt when every option was taken.
  std::optional<Error> failure() const {
    if (refused_ == CURLE_OK) return std::nullopt;
    const curl_easyoption* known = curl_easy_option_by_id(refused_option_);
    std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                        : "option " + std::to_string(refused_option_);
    std::string text = "cannot set " + name + ": " + curl_easy_strerror(refused_);
    // A value out of curl's bounds (an address of more than 8 MB, say) is the caller's to mend.
    return Error{refused_ == CURLE_BAD_FUNCTION_ARGUMENT ? Errc::bad_input : Errc::other, text};
  }

 private:
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
  CURLoption refused_option_{};
};

Slist build_headers(const ClientRequest& req) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : req.headers.fields()) {
    // curl drops "Name:" lines; "Name;" sends the field with an empty value.
    append(value.empty() ? strip_crlf(name) + ";" : strip_crlf(name) + ": " + strip_crlf(value));
  }
  // Fields curl would add on its own that our peers must not see.
  if (!req.headers.has("Accept")) append("Accept:");
  if (!req.headers.has("Content-Type")) append("Content-Type:");
  append("Expect:");
  return Slist(list);
}

void set_method_and_body(Options& opt, const ClientRequest& req, Transfer* t) {
  const std::string& m = req.method;
  if (req.body_source) {
    opt.set(CURLOPT_UPLOAD, 1L);
    opt.set(CURLOPT_READFUNCTION, on_read);
    opt.set(CURLOPT_READDATA, t);
    if (req.body_size >= 0) {
      opt.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    }
    opt.set(CURLOPT_CUSTOMREQUEST, m.c_str());
    return;
  }
  if (m == "HEAD") {
    opt.set(CURLOPT_NOBODY, 1L);
    return;
  }
  // POST, PUT and PATCH always carry a body, if only an empty one (Content-Length: 0).
  if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    opt.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    opt.set(CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") opt.set(CURLOPT_CUSTOMREQUEST, m.c_str());
    return;
  }
  opt.set(CURLOPT_HTTPGET, 1L);
  if (m != "GET") opt.set(CURLOPT_CUSTOMREQUEST, m.c_str());
}

// What curl asked of one pooled multi handle through its callbacks: the sockets to wait on and
// when to call it back without activity. Lives as long as the multi handle, since curl may still
// report a socket's removal while a handle leaves it.
struct Driver {
  std::vector<std::pair<curl_socket_t, int>> sockets;  // socket and CURL_POLL_* wanted
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Fd wake;  // an eventfd written when the transfer's stop is requested

  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto& socks = static_cast<Driver*>(self)->sockets;
    auto it = std::find_if(socks.begin(), socks.end(), [&](const auto& p) { return p.first == s; });
    if (what == CURL_POLL_REMOVE) {
      if (it != socks.end()) socks.erase(it);
    } else if (it != socks.end()) {
      it->second = what;
    } else {
      socks.emplace_back(s, what);
    }
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* self) {
    auto* d = static_cast<Driver*>(self);
    if (ms < 0) {
      d->deadline.reset();
    } else {
      d->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
};

struct Outcome {
  CURLcode code = CURLE_OK;
  bool canceled = false;
};

// Runs the transfer on the handle's own multi handle, waiting on exactly the sockets curl names
// and telling it which one is ready, so that it reads without polling the socket again first; a
// stop wakes the wait at once.
// after_input runs once curl has handed on what one readiness of its sockets brought; false ends
// the transfer (as a write error).
Outcome run(CURL* easy, CURLM* multi, Driver& driver, const std::stop_token& stop,
            const std::function<bool()>& after_input) {
  Outcome out;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return {CURLE_FAILED_INIT, false};
  {
    auto wake = [&] {
      uint64_t one = 1;
      (void)!::write(driver.wake.get(), &one, sizeof one);
    };
    std::optional<std::stop_callback<decltype(wake)>> on_stop;
    if (stop.stop_possible()) on_stop.emplace(stop, wake);
    std::vector<pollfd> fds;
    // curl's timer fires once: it asks again for any later one while it runs.
    auto on_time = [&](int& running) {
      driver.deadline.reset();
      return curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    };
    int running = 1;
    CURLMcode mc = on_time(running);
    while (mc == CURLM_OK && running > 0) {
      if (stop.stop_requested()) {
        out.canceled = true;
        break;
      }
      fds.clear();
      fds.push_back({driver.wake.get(), POLLIN, 0});
      for (const auto& [fd, what] : driver.sockets) {
        short events = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
        fds.push_back({fd, events, 0});
      }
      // Never longer than a second, so that a missed wake-up costs no more than that.
      int wait_ms = 1000;
      if (driver.deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*driver.deadline -
                                                                 std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
      }
      int n = 0;
      {
        BlockingWait blocked;
        n = ::poll(fds.data(), fds.size(), wait_ms);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        out.code = CURLE_FAILED_INIT;
        break;
      }
      if (fds[0].revents != 0) {
        uint64_t count = 0;
        (void)!::read(driver.wake.get(), &count, sizeof count);
      }
      bool acted = false;
      for (size_t i = 1; i < fds.size() && mc == CURLM_OK; ++i) {
        if (fds[i].revents == 0) continue;
        int bits = 0;
        if (fds[i].revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
        if (fds[i].revents & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (fds[i].revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
        mc = curl_multi_socket_action(multi, fds[i].fd, bits, &running);
        acted = true;
      }
      if (acted && mc == CURLM_OK && after_input && !after_input()) {
        out.code = CURLE_WRITE_ERROR;
        break;
      }
      if (mc == CURLM_OK && !acted && driver.deadline &&
          std::chrono::steady_clock::now() >= *driver.deadline) {
        mc = on_time(running);
      }
    }
    if (mc != CURLM_OK) out.code = CURLE_FAILED_INIT;
    if (!out.canceled && out.code == CURLE_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  if (out.code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) out.canceled = true;
  return out;
}

std::string failure_text(CURL* easy, CURLcode code, const char* errbuf, const ClientRequest& req,
                         std::chrono::milliseconds timeout) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout after " + duration::format(timeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + host_of(req.url) + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) return errno_text(static_cast<int>(os_errno));
      break;
    }
    default:
      break;
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

// The call's refusal before any transfer: a URL that is not http(s) with a host, or a stop
// requested already.
std::optional<Error> Refuse(const ClientRequest& req) {
  // curl would guess "http://" for a bare host and send credentials in the clear.
  std::string scheme = scheme_of(req.url);
  if (scheme != "http" && scheme != "https") {
    return CallError(req, Errc::bad_input, "unsupported protocol scheme " + fmt::quote(scheme));
  }
  if (req.url.compare(scheme.size(), 3, "://") != 0 || host_of(req.url).empty()) {
    return CallError(req, Errc::bad_input, "no host in request URL");
  }
  if (req.stop.stop_requested()) return CallError(req, Errc::upstream, "canceled");
  return std::nullopt;
}

Error CallError(const ClientRequest& req, Errc code, const std::string& text) {
  return Error{code, op_name(req.method) + " " + fmt::quote(redact_url(req.url)) + ": " + text};
}

std::optional<Error> Prepare(CURL* easy, const ClientRequest& req, Transfer& t, char* errbuf,
                             const Slist& headers, std::chrono::milliseconds timeout,
                             const std::string& user_agent, bool nosignal) {
  curl_easy_reset(easy);
  Options opt(easy);
  opt.set(CURLOPT_URL, req.url.c_str());
  opt.set(CURLOPT_PROTOCOLS_STR, "http,https");
  opt.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt.set(CURLOPT_FOLLOWLOCATION, 0L);
  opt.set(CURLOPT_PATH_AS_IS, 1L);
  // libcurl sends with MSG_NOSIGNAL where it can; allowed signals, it also ignores SIGPIPE around
  // its own calls, which covers what MSG_NOSIGNAL does not. Its threaded resolver needs no
  // SIGALRM, so that is all allowing signals changes.
  opt.set(CURLOPT_NOSIGNAL, nosignal ? 1L : 0L);
  opt.set(CURLOPT_ERRORBUFFER, errbuf);
  opt.set(CURLOPT_USERAGENT, user_agent.c_str());
  opt.set(CURLOPT_HTTPHEADER, headers.get());
  opt.set(CURLOPT_HEADERFUNCTION, on_header);
  opt.set(CURLOPT_HEADERDATA, &t);
  if (req.receive_buffer > 0) opt.set(CURLOPT_BUFFERSIZE, static_cast<long>(req.receive_buffer));
  opt.set(CURLOPT_WRITEFUNCTION, on_body);
  opt.set(CURLOPT_WRITEDATA, &t);
  opt.set(CURLOPT_NOPROGRESS, 0L);
  opt.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  opt.set(CURLOPT_XFERINFODATA, &t);
  opt.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.allow_peer) {
    opt.set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    opt.set(CURLOPT_OPENSOCKETDATA, &t);
  }
  set_method_and_body(opt, req, &t);
  std::optional<Error> refused = opt.failure();
  if (refused) {
    curl_easy_reset(easy);
    return CallError(req, refused->code, refused->message);
  }
  return std::nullopt;
}

Result<ClientResponse> Finish(CURL* easy, CURLcode code, bool canceled, Transfer& t,
                              const char* errbuf, std::chrono::milliseconds timeout) {
  const ClientRequest& req = t.request;
  std::string text;
  if (!canceled && code != CURLE_OK && !t.callback_error && !t.answered) {
    text = t.peer_refused ? "refused to connect to this machine or a link-local address"
                          : failure_text(easy, code, errbuf, req, timeout);
  }
  if (code == CURLE_OK && t.response.status == 0) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
  }
  if (t.callback_error) return fail(std::move(*t.callback_error));
  if (t.answered && !canceled) return std::move(t.response);
  if (canceled) return fail(CallError(req, Errc::upstream, "canceled"));
  if (code != CURLE_OK) return fail(CallError(req, Errc::upstream, text));
  return std::move(t.response);
}

}  // namespace curl_detail

using namespace curl_detail;

void global_init() {
  static std::once_flag once;
  // A failure here shows again at the first transfer, whose handle cannot be made.
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string default_user_agent() { return "ludra/" + version::Line(); }

void ClientRequest::bearer(std::string_view token) {
  if (!token.empty()) headers.set("Authorization", "Bearer " + std::string(token));
}

std::string redact_url(std::string_view url) {
  // The user information goes first: a password may hold "?" or "#".
  std::string bare = url::without_user_info(url);
  return bare.substr(0, bare.find_first_of("?#"));
}

// Idle curl handles, each an easy handle with a multi handle of its own; the multi handle keeps
// the open connections, so a handle taken again reuses them. Only so many are kept: a burst of
// calls (hundreds of relayed streams at once) would otherwise leave each of its handles open, with
// its sockets and eventfd, for the life of the process.
struct HttpClient::Pool {
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::unique_ptr<Driver> driver;
  };
  std::mutex mu;
  std::vector<Handles> idle;

  static void cleanup(Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }
  ~Pool() {
    for (Handles& h : idle) cleanup(h);
  }
  // A handle to use, or one with a null member when curl or the system could not make it.
  Handles take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handles h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init(), std::make_unique<Driver>()};
    h.driver->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (h.multi == nullptr || !h.driver->wake.valid()) return h;
    curl_multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(h.multi, CURLMOPT_SOCKETDATA, h.driver.get());
    curl_multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(h.multi, CURLMOPT_TIMERDATA, h.driver.get());
    return h;
  }
  void give(Handles h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < HttpClient::kMaxIdleHandles) {
        idle.push_back(std::move(h));
        return;
      }
    }
    cleanup(h);
  }
  size_t idle_count() {
    std::lock_guard lock(mu);
    return idle.size();
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::string user_agent, Sigpipe sigpipe)
    : timeout_(timeout),
      user_agent_(std::move(user_agent)),
      sigpipe_(sigpipe),
      pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

size_t HttpClient::idle_handles() const { return pool_->idle_count(); }
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<ClientResponse> HttpClient::send(const ClientRequest& req) const {
  if (std::optional<Error> refused = Refuse(req)) return fail(std::move(*refused));
  Pool::Handles h = pool_->take();
  if (h.easy == nullptr || h.multi == nullptr || !h.driver->wake.valid()) {
    Pool::cleanup(h);
    return fail(CallError(req, Errc::upstream, "cannot start a transfer"));
  }
  CURL* easy = h.easy;
  Transfer t{req, {}, std::nullopt, {}, 0, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::chrono::milliseconds timeout = req.timeout.value_or(timeout_);
  Slist headers = build_headers(req);
  if (std::optional<Error> refused = Prepare(easy, req, t, errbuf, headers, timeout, user_agent_,
                                             sigpipe_ == Sigpipe::ignored_by_program)) {
    pool_->give(std::move(h));
    return fail(std::move(*refused));
  }

  std::function<bool()> after_input;
  if (req.body_read) {
    after_input = [&] {
      if (t.callback_error) return true;  // curl ends the call with it
      Status st = req.body_read();
      if (!st) t.callback_error = st.error();
      return static_cast<bool>(st);
    };
  }
  Outcome out = run(easy, h.multi, *h.driver, req.stop, after_input);
  Result<ClientResponse> result = Finish(easy, out.code, out.canceled, t, errbuf, timeout);
  // Nothing of this call may outlive it in the handle kept for the next one.
  curl_easy_reset(easy);
  pool_->give(std::move(h));
  return result;
}

}  // namespace ludra::net
