// In-process helpers for the API's tests: a recording ResponseWriter, request builders, a store in
// a temporary folder and a server over it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "api/context.h"
#include "api/provider_calls.h"
#include "api/server.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace ludra::api::testing {

// Records everything a handler sends: status, header fields, body, and how it streamed.
class RecordingWriter : public net::ResponseWriter {
 public:
  net::Headers& headers() override { return headers_; }
  void set_status(int code) override {
    if (!committed_) status_ = code;
  }
  int status() const override { return status_; }

  Status write(std::string_view data) override {
    if (gone_) return std::unexpected(Error{Errc::other, "client gone"});
    body_.append(data);
    ++writes_;
    return {};
  }
  Status stream() override {
    committed_ = true;
    streamed_ = true;
    return {};
  }
  Status flush() override {
    ++flushes_;
    return stream();
  }
  bool committed() const override { return committed_; }
  bool client_gone() override { return gone_; }
  void abort() override {
    if (committed_) aborted_ = true;
  }

  // Makes later writes fail and client_gone() answer true.
  void SetClientGone() { gone_ = true; }

  const std::string& body() const { return body_; }
  const net::Headers& header_fields() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }
  bool streamed() const { return streamed_; }
  int flushes() const { return flushes_; }
  int writes() const { return writes_; }
  // Whether the handler gave up the answer after its head had gone out.
  bool aborted() const { return aborted_; }
  // The body parsed as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const { return nlohmann::json::parse(body_, nullptr, false); }

 private:
  net::Headers headers_;
  int status_ = 200;
  std::string body_;
  bool committed_ = false;
  bool streamed_ = false;
  bool gone_ = false;
  bool aborted_ = false;
  int flushes_ = 0;
  int writes_ = 0;
};

// A request as a client would send it; target may carry "?query".
inline net::Request MakeRequest(
    std::string method, std::string target, std::string body = "",
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  net::Request r(std::move(method), std::move(target));
  r.set_remote("127.0.0.1", 40000);
  for (const auto& [name, value] : headers) r.headers().add(name, value);
  r.set_body(std::move(body));
  return r;
}

// Adds "Authorization: Bearer <token>".
inline net::Request& WithBearer(net::Request& r, std::string_view token) {
  r.headers().set("Authorization", "Bearer " + std::string(token));
  return r;
}

// The party an API token stands for, as a worker registered with that token records it.
inline std::string TokenParty(std::string token_id) {
  records::Principal p;
  p.id = std::move(token_id);
  return PartyOf(p);
}

// Runs h on r and returns what it answered.
inline RecordingWriter Serve(const HandlerFn& h, net::Request& r) {
  RecordingWriter w;
  h(r, w);
  return w;
}
inline RecordingWriter Serve(const HandlerFn& h, net::Request&& r) { return Serve(h, r); }

// A fresh store in a temporary folder and a Server over it. Tests reach the composed layers
// through handler() and the bare router through routes().
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Documents a provider served an earlier test (whose fake may have had this test's port).
    ForgetKeptDocumentsForTest();
    auto s = store::Store::Open(dir_.path() + "/ludra.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = StoreRef(std::move(*s));
    server_ = std::make_unique<Server>(store_);
  }

  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
  }

  Server& server() { return *server_; }
  store::Store& st() { return *store_; }
  const std::string& dir() const { return dir_.path(); }

  // Built on first use, after the test has set the server up.
  const HandlerFn& handler() {
    // Tests call this from several threads at once: the handler is built once, under a lock.
    std::lock_guard lock(handler_mu_);
    if (!handler_) handler_ = server_->Handler();
    return handler_;
  }
  // The bare router; the request carries the main store as the outermost layer would give it.
  const HandlerFn& routes() {
    if (!routes_) {
      routes_ = [this, h = server_->Routes()](net::Request& r, net::ResponseWriter& w) {
        if (!StoreRefFrom(r)) KeepStore(r, store_);
        h(r, w);
      };
    }
    return routes_;
  }

  ludra::testing::TempDir dir_{"ludra-api"};
  StoreRef store_;
  std::unique_ptr<Server> server_;
  std::mutex handler_mu_;
  HandlerFn handler_;
  HandlerFn routes_;
};

}  // namespace ludra::api::testing
