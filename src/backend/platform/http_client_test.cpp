/*
 * Checks http_fetch, http_stream and http_download_to_file end to end against local test servers.
 * Plain request tests share one server for the whole suite, while a download test gets its own
 * server, body and folder, so its part file and its log of Range headers start empty. A test
 * registers a path with the answer or fault it wants, makes the request, then compares the result.
 * Throughout, an HTTP error status counts as an answer; a refused, cut or stopped exchange is an
 * error with a kind, and it carries a head only when the final answer's head had arrived.
 */
#include "backend/platform/http_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace vorpix {
namespace {

using testing::Fault;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::ServedFile;
using testing::TempDir;
using testing::WebServer;
using testing::write_bytes;

// The server is static, so a path registered by one test is still there for the next. Tests that
// need a special answer therefore register it under a path of their own.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_ = new WebServer;
    auto& raw = web_->raw();
    // Answers with the request headers in a fixed order, so one string comparison shows both what
    // arrived and what did not: an absent header leaves its value empty.
    raw.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("key=" + req.get_header_value("x-api-key") +
                          ";auth=" + req.get_header_value("Authorization") +
                          ";type=" + req.get_header_value("Content-Type") +
                          ";expect=" + req.get_header_value("Expect") + ";body=" + req.body,
                      "text/plain");
    });
    raw.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/files/small");
    });
    raw.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x");
    });
    // Chosen before the suite's first request, because the redirect below needs a port where
    // nothing listens. The handler reads the static when it runs, which is why its capture list
    // can stay empty.
    closed_port_ = testing::pick_free_port();
    raw.Get("/to-closed", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(closed_port_) + "/x");
    });
    // Three seconds is ten times the 300 ms total timeout of the test that asks for this path, so
    // the client gives up before any head is sent.
    raw.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    });
    web_->serve("/files/small", {.body = "hello", .content_type = "text/plain"});
  }
  static void TearDownTestSuite() {
    // A raw static pointer has no destructor to run, so the server has to be deleted here.
    delete web_;
    web_ = nullptr;
  }
  static WebServer* web_;
  static std::uint16_t closed_port_;
};
WebServer* HttpClient::web_ = nullptr;
std::uint16_t HttpClient::closed_port_ = 0;

TEST_F(HttpClient, FetchAnswersStatusHeadersAndBody) {
  auto got = http_fetch({.url = web_->url("/files/small")});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  // The odd letter case is deliberate: header names are case-insensitive, and the lookup has to
  // find the value whatever case the server wrote.
  EXPECT_EQ(got->header("content-TYPE"), "text/plain");
  EXPECT_EQ(got->content_length(), 5u);

  // An error status is an answer, not a failure: the caller decides.
  auto missing = http_fetch({.url = web_->url("/files/none")});
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  // The body of an error answer is kept too, so a caller can show the server's own explanation.
  EXPECT_EQ(missing->body, "not here");
}

TEST_F(HttpClient, PostSendsHeadersAndBodyWithoutWaitingForContinue) {
  HttpRequest req{.url = web_->url("/echo"), .method = HttpMethod::post};
  req.headers = {
      {"content-type", "application/json"}, {"x-api-key", "k1"}, {"authorization", "Bearer t"}};
  req.body = std::string(4000, 'j');  // large enough that libcurl would ask for 100-continue
  auto got = http_fetch(req);
  ASSERT_TRUE(got) << got.error().text;
  // The empty value after "expect=" proves that no Expect header went out. With one, the body
  // would be held back until the server agreed or a wait ran out.
  EXPECT_EQ(got->body, "key=k1;auth=Bearer t;type=application/json;expect=;body=" + *req.body);
}

TEST_F(HttpClient, BodyCapFailsWithTheHead) {
  web_->serve("/files/big", {.body = std::string(10000, 'b')});
  HttpRequest req{.url = web_->url("/files/big")};
  // The body is 10000 bytes, so the cap is passed part way through the transfer, after a good head
  // has been received.
  req.max_body_bytes = 4096;
  auto got = http_fetch(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::too_large);
  EXPECT_EQ(got.error().text, "response body exceeds 4096 bytes");
  // The head survives in the error, so the caller can tell an oversized 200 answer from a server
  // that could not be reached.
  ASSERT_TRUE(got.error().head);
  EXPECT_EQ(got.error().head->status, 200);

  // The cap holds for a body without a length too.
  web_->serve("/files/big-chunked", {.body = std::string(10000, 'b'), .fault = Fault::chunked});
  req.url = web_->url("/files/big-chunked");
  got = http_fetch(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::too_large);
  // The limit is inclusive: 10000 bytes under a cap of 10000 pass, while the same body failed
  // under 4096.
  req.max_body_bytes = 10000;
  EXPECT_TRUE(http_fetch(req));
}

TEST_F(HttpClient, RedirectsOnlyWhenAskedAndOnlyToHttp) {
  // Without follow_redirects the 302 itself is the answer, and the caller sees it as a success.
  auto unfollowed = http_fetch({.url = web_->url("/to-file")});
  ASSERT_TRUE(unfollowed) << unfollowed.error().text;
  EXPECT_EQ(unfollowed->status, 302);

  auto followed = http_fetch({.url = web_->url("/to-file"), .follow_redirects = true});
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");

  // Following is limited to http and https. An ftp target ends the exchange as a transport error,
  // although the first server answered properly.
  auto ftp = http_fetch({.url = web_->url("/to-ftp"), .follow_redirects = true});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, HttpErrorKind::transport);
  EXPECT_FALSE(ftp.error().head) << "a redirect's head is not the answer's head";

  // The redirect's head had arrived, but the answer never did: a failure to
  // send, not one of reading the body.
  auto closed = http_fetch({.url = web_->url("/to-closed"), .follow_redirects = true});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, HttpErrorKind::transport);
  EXPECT_FALSE(closed.error().head);
  EXPECT_FALSE(closed.error().text.empty());
}

TEST_F(HttpClient, OnlyHttpAndHttpsUrls) {
  TempDir dir;
  // The file really exists, so a client that accepted file URLs would succeed with "local" and
  // fail the assertion below, instead of failing for want of a file.
  write_bytes(dir / "secret", "local");
  // The elements are all spelled as std::string because a braced list in a range loop needs one
  // common type.
  for (const std::string& url : {"file://" + dir.str("secret"), std::string("ftp://127.0.0.1/x"),
                                 std::string("not a url"), std::string()}) {
    auto got = http_fetch({.url = url});
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, HttpErrorKind::transport) << url;
    EXPECT_FALSE(got.error().head) << url;
    EXPECT_FALSE(got.error().text.empty()) << url;
  }
}

TEST_F(HttpClient, TimeOutsAndStalls) {
  HttpRequest slow{.url = web_->url("/slow-head")};
  slow.total_timeout = std::chrono::milliseconds(300);
  auto timed_out = http_fetch(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::transport);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(timed_out.error().text.find("imed out"), std::string::npos) << timed_out.error().text;

  // The fault is set at byte 1000 of 5000, so the head and some of the body are through before the
  // flow stops. That is what separates this case from the one above.
  web_->serve("/files/stall",
              {.body = pattern_bytes(5000), .fault = Fault::stall, .fault_at = 1000});
  HttpRequest stalled{.url = web_->url("/files/stall")};
  stalled.stall_timeout = std::chrono::milliseconds(300);
  auto got = http_fetch(stalled);
  ASSERT_FALSE(got);
  // A stall has its own kind, whereas running out of total time is reported as a plain transport
  // error. A caller can thus treat a server that went quiet differently.
  EXPECT_EQ(got.error().kind, HttpErrorKind::stalled);
  ASSERT_TRUE(got.error().head);
  EXPECT_EQ(got.error().head->status, 200);
}

TEST_F(HttpClient, CallbacksStopTheTransferWithoutThrowing) {
  // The body is large enough to arrive in several pieces, so stopping after the first one is
  // distinguishable from reaching the end.
  web_->serve("/files/long", {.body = pattern_bytes(200000), .fault = Fault::chunked});
  HttpStreamHandlers cancel;
  std::size_t pieces = 0;
  cancel.on_data = [&](std::string_view) -> std::expected<void, std::string> {
    ++pieces;
    return {};
  };
  // Answers true while no piece has come and false from the first one on. With pieces at 0 the
  // transfer runs; on_data raises it to 1, the next check cancels, and the count must still be 1
  // afterwards.
  cancel.keep_going = [&] { return pieces == 0; };
  auto cancelled = http_stream({.url = web_->url("/files/long")}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(pieces, 1u);

  HttpStreamHandlers refuse;
  refuse.on_data = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  };
  auto refused = http_stream({.url = web_->url("/files/long")}, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::callback);
  // The callback's text comes back unchanged, so the caller can report the real cause and not a
  // general write failure.
  EXPECT_EQ(refused.error().text, "disk full");

  HttpStreamHandlers throws;
  // An exception must not unwind through libcurl's C code. It has to be caught at the callback and
  // returned as an error that carries its what() text.
  throws.on_head = [](const HttpHead&) -> bool { throw std::runtime_error("head blew up"); };
  auto thrown = http_stream({.url = web_->url("/files/long")}, throws);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, HttpErrorKind::callback);
  EXPECT_EQ(thrown.error().text, "head blew up");

  // on_head may end the exchange early; that is a success with the head.
  HttpStreamHandlers head_only;
  bool data_seen = false;
  // Returns false for a 200, which asks the client to stop before the body. Unlike a refusal from
  // on_data, this counts as success.
  head_only.on_head = [](const HttpHead& head) { return head.status != 200; };
  head_only.on_data = [&](std::string_view) -> std::expected<void, std::string> {
    data_seen = true;
    return {};
  };
  auto head = http_stream({.url = web_->url("/files/long")}, head_only);
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(data_seen);
}

TEST(HttpClientTls, TrustsTheGivenCertificateOnly) {
  // Declared before the server so that the folder with the certificate is removed only after the
  // server is gone.
  TempDir dir;
  WebServer tls(testing::make_certificate(dir.path()));
  tls.serve("/files/m.json", {.body = "{}"});

  auto trusted = http_fetch({.url = tls.url("/files/m.json"), .ca_file = dir / "cert.pem"});
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "{}");

  // The same URL without ca_file must fail, which shows that the success above came from the given
  // certificate and not from skipped verification.
  auto untrusted = http_fetch({.url = tls.url("/files/m.json")});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::transport);
  // Looking for this word rules out a pass caused by some other transport error, such as a refused
  // connection.
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos)
      << untrusted.error().text;
}

class HttpDownload : public ::testing::Test {
 protected:
  std::string body_ = pattern_bytes(300000);
  WebServer web_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order. The file itself is not created here, and a test that wants a partial one writes it
  // first.
  std::filesystem::path file_ = dir_ / "model.onnx.part";
};

TEST_F(HttpDownload, FreshFileAndResume) {
  web_.serve("/files/m", {.body = body_});
  auto fresh = http_download_to_file({.url = web_.url("/files/m")}, file_, {});
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->head.status, 200);
  EXPECT_FALSE(fresh->resumed);
  EXPECT_EQ(fresh->file_bytes, body_.size());
  EXPECT_EQ(fresh->total, body_.size());
  EXPECT_EQ(read_bytes(file_), body_);

  // Cuts the finished file back to its first 1000 bytes, which are correct, so the next call has
  // something valid to continue from.
  write_bytes(file_, body_.substr(0, 1000));
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  FileDownloadOptions opts;
  opts.on_progress = [&](std::uint64_t have, std::optional<std::uint64_t> total) {
    progress.emplace_back(have, total);
    return true;
  };
  auto resumed = http_download_to_file({.url = web_.url("/files/m")}, file_, opts);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(resumed->head.status, 206);
  EXPECT_TRUE(resumed->resumed);
  // The 206 body holds only the remaining 299000 bytes, yet total must be 300000.
  EXPECT_EQ(resumed->total, body_.size()) << "the whole size, from Content-Range";
  EXPECT_EQ(read_bytes(file_), body_);
  // The empty entry is the fresh download, which sent no Range header; the second asks for
  // everything from offset 1000, the first byte the file lacks.
  EXPECT_EQ(web_.ranges_seen("/files/m"), (std::vector<std::string>{"", "bytes=1000-"}));
  ASSERT_FALSE(progress.empty());
  // Progress counts the bytes already on disk. If it counted only this transfer, the last value
  // would be 299000.
  EXPECT_EQ(progress.back().first, body_.size());
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].first, progress[i].first) << "progress never goes back";
  }
}

// For each case, ranges lists the Range headers the server should see. A 200 already carries the
// whole body, so one request is enough; a wrong 206 or a 416 gives nothing usable, so a second
// request follows without a range.
TEST_F(HttpDownload, AnswersThatDoNotFitTheFileStartItOver) {
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"200 to a range request", Fault::ignore_range, {"bytes=1000-"}},
      {"206 from another offset", Fault::wrong_range, {"bytes=1000-", ""}},
      {"416 for a file of another size", Fault::always_416, {"bytes=1000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The enumerator's number gives each case its own path, so ranges_seen holds that case's
    // requests alone.
    const std::string path = std::string("/files/") + std::to_string(static_cast<int>(c.fault));
    // The fault applies once, so the request that starts over gets a normal answer.
    web_.serve(path, {.body = body_, .fault = c.fault, .fault_times = 1});
    // If any of these bytes were kept, the comparison with body_ below would fail.
    write_bytes(file_, std::string(1000, '?'));  // not the file's first bytes
    auto got = http_download_to_file({.url = web_.url(path)}, file_, {});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_FALSE(got->resumed);
    EXPECT_EQ(got->file_bytes, body_.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(read_bytes(file_) == body_);
    EXPECT_EQ(web_.ranges_seen(path), c.ranges);
  }
}

TEST_F(HttpDownload, RangeNotSatisfiableFinishesACompleteFile) {
  web_.serve("/files/m", {.body = body_});
  // With the whole file present, the next byte to ask for is 300000, one past the last offset of
  // 299999, and the server can only answer 416.
  write_bytes(file_, body_);
  auto got = http_download_to_file({.url = web_.url("/files/m")}, file_, {});
  ASSERT_TRUE(got) << got.error().text;
  // The call succeeds while the status stays 416, so callers must not take 200 and 206 as the only
  // statuses of a finished download. The 416 counts as completion because the sizes agree; in the
  // test above they differ and the file is started over.
  EXPECT_EQ(got->head.status, 416);
  EXPECT_TRUE(got->resumed);
  EXPECT_EQ(got->file_bytes, body_.size());
  EXPECT_EQ(read_bytes(file_), body_);
  EXPECT_EQ(web_.ranges_seen("/files/m"), (std::vector<std::string>{"bytes=300000-"}));
}

TEST_F(HttpDownload, DroppedConnectionResumesWhereItStopped) {
  web_.serve("/files/m",
             {.body = body_, .fault = Fault::drop, .fault_at = 70000, .fault_times = 1});
  auto dropped = http_download_to_file({.url = web_.url("/files/m")}, file_, {});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::transport);
  ASSERT_TRUE(dropped.error().head);
  const std::string kept = read_bytes(file_);
  // The exact count is not fixed, since bytes on their way when the connection drops may be lost.
  // What must hold is that something was kept, no more than was sent, and that it is a true
  // prefix, or resuming would corrupt the file.
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LE(kept.size(), 70000u);
  EXPECT_EQ(kept, body_.substr(0, kept.size()));

  auto resumed = http_download_to_file({.url = web_.url("/files/m")}, file_, {});
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(read_bytes(file_), body_);
  // The resumed offset comes from the actual file size, not from the 70000 bytes where the server
  // stopped.
  EXPECT_EQ(web_.ranges_seen("/files/m").back(), "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(HttpDownload, FileMayNotGrowPastItsExpectedSize) {
  web_.serve("/files/m", {.body = body_, .fault = Fault::extra_bytes, .fault_at = 10});
  FileDownloadOptions opts;
  // Sets the cap to the true size of 300000, so the surplus the server sends is what trips it.
  opts.expected_size = body_.size();
  auto got = http_download_to_file({.url = web_.url("/files/m")}, file_, opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::too_large);
  // The limit applies to the file as well as to the result: surplus bytes must not reach the disk
  // even though the call fails.
  EXPECT_LE(read_bytes(file_).size(), body_.size());
}

// A part file already longer than the expected size (the size changed since
// it was started) is not resumed: the download starts over, and the cap holds.
TEST_F(HttpDownload, APartLongerThanItsSizeStartsOver) {
  FileDownloadOptions opts;
  opts.expected_size = 200000;
  web_.serve("/files/grown", {.body = body_});  // the server still has the longer file
  write_bytes(file_, body_.substr(0, 250000));
  auto capped = http_download_to_file({.url = web_.url("/files/grown")}, file_, opts);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpErrorKind::too_large);
  EXPECT_LE(read_bytes(file_).size(), 200000u);
  // One request without a range shows that the part was dropped before asking. Resuming would have
  // sent "bytes=250000-".
  EXPECT_EQ(web_.ranges_seen("/files/grown"), (std::vector<std::string>{""}));

  // Now the server's size matches the expected 200000, so the same overlong part leads to a clean
  // restart that succeeds.
  web_.serve("/files/shrunk", {.body = body_.substr(0, 200000)});
  write_bytes(file_, body_.substr(0, 250000));
  auto fresh = http_download_to_file({.url = web_.url("/files/shrunk")}, file_, opts);
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_FALSE(fresh->resumed);
  EXPECT_EQ(read_bytes(file_), body_.substr(0, 200000));
  EXPECT_EQ(web_.ranges_seen("/files/shrunk"), (std::vector<std::string>{""}));
}

TEST_F(HttpDownload, ErrorStatusesAndCancelLeaveTheFileAlone) {
  web_.serve("/files/m", {.body = body_, .fault = Fault::status_500});
  write_bytes(file_, "partial");
  auto got = http_download_to_file({.url = web_.url("/files/m")}, file_, {});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->head.status, 500);
  // The body of the 500 answer must not be written over the part, or a later resume would continue
  // from an error page.
  EXPECT_EQ(read_bytes(file_), "partial");

  web_.serve("/files/n", {.body = body_});
  FileDownloadOptions stop;
  // Returning false from the progress callback is how a caller cancels a download.
  stop.on_progress = [](std::uint64_t, std::optional<std::uint64_t>) { return false; };
  auto cancelled = http_download_to_file({.url = web_.url("/files/n")}, dir_ / "n.part", stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpErrorKind::cancelled);

  // The parent folders do not exist, so opening fails with ENOENT, which is 2. The file_open kind
  // tells this local problem apart from a network one.
  auto unwritable = http_download_to_file({.url = web_.url("/files/n")}, dir_ / "no/such/dir", {});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, HttpErrorKind::file_open);
  EXPECT_NE(unwritable.error().text.find("os error 2"), std::string::npos)
      << unwritable.error().text;
}

TEST(CanonicalReason, KnownAndUnknown) {
  EXPECT_EQ(canonical_reason(200), "OK");
  EXPECT_EQ(canonical_reason(416), "Range Not Satisfiable");
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  // An unassigned code gives an empty text, not the reason of a neighbouring code.
  EXPECT_EQ(canonical_reason(299), "");
}

}  // namespace
}  // namespace vorpix
