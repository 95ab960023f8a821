// Sharing a clip with the real curl against three local HTTP servers: the hosts' order,
// forms and answer formats, folders whose names hold a comma and a semicolon, the size
// rules (through a curl stand-in that records its arguments), the refusals of paths
// outside the known clips folders, and hosts that never take the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "library/share_upload.hpp"
#include "library/upload_server.hpp"
#include "replay/clip/media_fixture.hpp"
#include "runtime/process_runner.hpp"
#include "support/files.hpp"

namespace orvex::library {
namespace {

namespace fs = std::filesystem;
using orvex::test::write_file;
using test::multipart_field;
using test::UploadRequest;
using test::UploadServer;

// Runs upload_clip_for_sharing from a clip on disk to the answer of a local server. The fixture
// starts three servers and puts their addresses in options.hosts; an upload tries them in that
// order and stops at the first usable link. Tests set the servers' answers, or change folders and
// options, before they call upload(), which passes the current values on. Where the arguments or
// the timing matter more than the transfer, options.curl names a shell script in place of curl.
const std::string kClipBytes = std::string("\0\x01mp4 bytes, \"quoted\"; and more\r\n--\xff", 36);
constexpr std::string_view kFailed = "Upload failed — check your internet connection and try again";


// Takes the text between the first two blanks of the request line: in "POST /upload HTTP/1.1" the
// path starts at index 5 and the next blank is at 12, which gives the seven characters "/upload".
std::string path_of(const UploadRequest& request) {
  auto start = request.head.find(' ') + 1;
  return request.head.substr(start, request.head.find(' ', start) - start);
}

struct Sharing : ::testing::Test {
  fs::path root = test::fresh_dir("share");
  fs::path clips = root / "clips";
  // Holds a copy of clips, so a test that moves clips must set folders again.
  std::vector<fs::path> folders{clips};
  std::array<UploadServer, 3> hosts;
  // Must stay below hosts: members are initialised in declaration order, and this one reads the
  // servers' addresses.
  ShareUploadOptions options{"/usr/bin/curl", {hosts[0].base(), hosts[1].base(), hosts[2].base()}};

  void SetUp() override { fs::create_directories(clips); }

  // The default bytes hold a NUL, quotes, a semicolon, a line break and two hyphens, so a transfer
  // that treats the clip as text or as form syntax would alter them.
  fs::path clip(const std::string& name, const std::string& bytes = kClipBytes) {
    write_file(clips / name, bytes);
    return clips / name;
  }
  std::expected<std::string, std::string> upload(const std::string& path) {
    return upload_clip_for_sharing(path, folders, options);
  }
  std::size_t asked(std::size_t host) const { return hosts[host].requests().size(); }
};

TEST_F(Sharing, TriesTheHostsInOrderWithTheirFormsAndTheClipsBytes) {
  // Host A answers 200 with text that is no link, and host B sends a link with an error status.
  // Both count as failed attempts, so the third host is reached.
  hosts[0].answer(200, "error: storage full");
  hosts[1].answer(500, "https://b.example/not-taken");
  hosts[2].answer(200, R"({"success":true,"files":[{"url":"https://c.example/abc.mp4"}]})");
  auto path = clip("Clip_30s.mp4");

  EXPECT_EQ(upload(path.string()), "https://c.example/abc.mp4");

  struct Expect {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Expect expected[] = {
      {"/user/api.php", {{"reqtype", "fileupload"}, {"fileToUpload", kClipBytes}}},
      {"/resources/internals/api.php", {{"reqtype", "fileupload"}, {"time", "72h"}, {"fileToUpload", kClipBytes}}},
      {"/upload", {{"files[]", kClipBytes}}},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    auto requests = hosts[i].requests();
    // Stops the test before requests[0] is read from an empty list.
    ASSERT_EQ(requests.size(), 1u) << "host " << i;
    EXPECT_EQ(path_of(requests[0]), expected[i].path);
    EXPECT_TRUE(requests[0].head.starts_with("POST ")) << requests[0].head;
    for (const auto& [name, value] : expected[i].fields)
      EXPECT_EQ(multipart_field(requests[0], name), value) << "host " << i << " field " << name;
    EXPECT_NE(requests[0].body.find("filename=\"Clip_30s.mp4\""), std::string::npos);
  }
}

TEST_F(Sharing, TheFirstLinkWinsTrimmedOfItsLineBreak) {
  // The line break after the link must not reach the caller. The clip's upper-case extension and
  // the blanks around its path are accepted as well.
  hosts[0].answer(200, "https://a.example/xyz.mp4\n");
  auto path = clip("upper.MP4");
  EXPECT_EQ(upload("  " + path.string() + "\t\n"), "https://a.example/xyz.mp4");
  EXPECT_EQ(asked(1) + asked(2), 0u);
}

TEST_F(Sharing, AnswersThatAreNoShareLinkFailTheAttempt) {
  struct Case {
    int status_a;
    std::string answer_a, answer_c;
  };
  // In each row both answers must fail. Host A needs a 200 and a full https link as plain text;
  // host C needs JSON with a text url in files, so a bare https link fails there.
  const Case cases[] = {
      {200, "http://a.example/plain-http", R"({"files":[]})"},
      {200, "https:/", R"({"files":[{"url":5}]})"},
      {404, "https://a.example/but-an-error-status", "https://c.example/not-json"},
      {200, "", R"({"files":[{"name":"x"}]})"},
  };
  auto path = clip("c.mp4");
  // Host B fails throughout, which leaves the outcome to the two answers in the row.
  hosts[1].answer(502, "");
  for (const auto& c : cases) {
    hosts[0].answer(c.status_a, c.answer_a);
    hosts[2].answer(200, c.answer_c);
    EXPECT_EQ(upload(path.string()), std::unexpected(std::string(kFailed))) << c.answer_a << " / " << c.answer_c;
  }
  // One request per case at both ends of the list shows that a bad answer from A does not end the
  // upload early.
  EXPECT_EQ(asked(0), std::size(cases));
  EXPECT_EQ(asked(2), std::size(cases));
}

TEST_F(Sharing, FoldersWithCommasSemicolonsAndQuotesUpload) {
  // curl's -F syntax gives commas, semicolons and quotes a meaning of their own, so an unquoted
  // path would be cut or misread.
  clips = root / "my clips, \"best\"; 2026";
  folders = {clips};
  fs::create_directories(clips);
  auto path = clip("a;b,c.mp4");
  hosts[0].answer(200, "https://a.example/ok");
  EXPECT_EQ(upload(path.string()), "https://a.example/ok");
  ASSERT_EQ(asked(0), 1u);
  EXPECT_EQ(multipart_field(hosts[0].requests()[0], "fileToUpload"), kClipBytes);
}

TEST_F(Sharing, RefusesWhatIsNoMp4ClipOfTheKnownFolders) {
  auto outside = root / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.mp4", "secret");
  clip("movie.webm");
  clip("noext");
  fs::create_directories(clips / "folder.mp4");
  // The link lies inside the clips folder but its target does not; the refusal below shows that
  // the resolved place counts.
  fs::create_symlink(outside / "secret.mp4", clips / "link.mp4");
  // A path outside the known folders gets the same answer as a missing file, also when reached
  // through ".." or a link. Inside them, a directory named folder.mp4 is refused as no .mp4 clip.
  const std::pair<std::string, std::string> cases[] = {
      {(clips / "missing.mp4").string(), "Clip file not found on disk"},
      {"   ", "Clip file not found on disk"},
      {(clips / "movie.webm").string(), "Only .mp4 clips can be uploaded"},
      {(clips / "noext").string(), "Only .mp4 clips can be uploaded"},
      {(clips / "folder.mp4").string(), "Only .mp4 clips can be uploaded"},
      {(outside / "secret.mp4").string(), "Clip file not found on disk"},
      {(clips / ".." / "outside" / "secret.mp4").string(), "Clip file not found on disk"},
      {(clips / "link.mp4").string(), "Clip file not found on disk"},
  };
  hosts[0].answer(200, "https://a.example/should-not-be-asked");
  for (const auto& [path, error] : cases) EXPECT_EQ(upload(path), std::unexpected(error)) << path;
  // Each refusal comes before the first request.
  EXPECT_EQ(asked(0) + asked(1) + asked(2), 0u);
}

// A 127.0.0.1 listener that never accepts, its accept queue filled: a connection to it
// is never answered, as with a host whose network drops the packets.
class StalledListener {
 public:
  StalledListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    // Binding with port 0 lets the system choose a free port, which getsockname has just written
    // into address.
    port_ = ntohs(address.sin_port);
    // With a backlog of 0 the queue holds fewer than these four connections. The sockets are
    // non-blocking, so connect returns at once even when the queue is full.
    for (int i = 0; i < 4; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // The fillers stay open until the destructor, as closing them earlier could end the stall.
      fillers_.push_back(filler);
    }
  }
  ~StalledListener() {
    for (int filler : fillers_) ::close(filler);
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptors; a copy would close them a second time.
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Without the connect time each attempt waits for the system to give the connection up
// (minutes); with it the three attempts fail in a few seconds.
TEST_F(Sharing, HostsThatNeverAnswerTheConnectionFailSoon) {
  std::array<StalledListener, 3> stalled;
  options.hosts = {stalled[0].base(), stalled[1].base(), stalled[2].base()};
  options.connect_secs = 1;
  auto path = clip("a.mp4").string();
  // The upload runs on another thread so that the test can put a limit on the wait. Three attempts
  // of about a second each stay far below 90 seconds.
  auto running = std::async(std::launch::async, [&] { return upload(path); });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the upload still waits";
  EXPECT_EQ(running.get(), std::unexpected(std::string(kFailed)));
}

TEST_F(Sharing, WithoutCurlEveryAttemptFails) {
  // A program that cannot be started ends in the same message as hosts that all fail.
  options.curl = (root / "no-such-curl").string();
  EXPECT_EQ(upload(clip("a.mp4").string()), std::unexpected(std::string(kFailed)));
}

// A curl stand-in that writes each run's arguments, one a line, and fails.
TEST_F(Sharing, TheClipsSizeChoosesTheHostsAndEachRunsArguments) {
  auto log = root / "curl.log";
  options.curl = (root / "curl").string();
  // Each argument goes on its own line and "----" closes a run. The file is appended to, so one
  // upload's attempts follow each other in it; the failing exit code makes the upload go on to the
  // next host.
  write_file(options.curl, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                               "'\necho ---- >> '" + log.string() + "'\nexit 22\n");
  fs::permissions(options.curl, fs::perms::owner_all);
  auto runs = [&](std::uint64_t size) {
    // Clears the runs of the previous size, since the script only appends.
    fs::remove(log);
    auto path = clip("sized.mp4", "");
    fs::resize_file(path, size);  // sparse: nothing is sent
    EXPECT_EQ(upload(path.string()), std::unexpected(std::string(kFailed)));
    std::ifstream in(log);
    // Starts with one empty list, and each "----" opens another, so three runs leave four lists,
    // the last one empty; pop_back removes it.
    std::vector<std::vector<std::string>> argv(1);
    for (std::string line; std::getline(in, line);) {
      if (line == "----") argv.emplace_back();
      else argv.back().push_back(line);
    }
    argv.pop_back();
    return argv;
  };
  const std::string field = "fileToUpload=@\"" + (clips / "sized.mp4").string() + "\"";
  auto all = runs(1000);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::vector<std::string>{"-sS", "--fail", "--max-time", "180", "--connect-timeout", "10", "-F",
                                              "reqtype=fileupload", "-F", field, hosts[0].base() + "/user/api.php"}));
  EXPECT_EQ(all[1], (std::vector<std::string>{"-sS", "--fail", "--max-time", "240", "--connect-timeout", "10", "-F",
                                              "reqtype=fileupload", "-F", "time=72h", "-F", field, hosts[1].base() + "/resources/internals/api.php"}));
  EXPECT_EQ(all[2], (std::vector<std::string>{"-sS", "--fail", "--max-time", "180", "--connect-timeout", "10",
                                              "-F", "files[]=@\"" + (clips / "sized.mp4").string() + "\"",
                                              hosts[2].base() + "/upload"}));
  auto hosts_of = [](const std::vector<std::vector<std::string>>& argv) {
    std::vector<std::string> last;
    // The address is the last argument. Cut at its last slash, hosts A and B both read "/api.php",
    // so these lists tell C apart and show the count.
    for (const auto& a : argv) last.push_back(a.back().substr(a.back().rfind('/')));
    return last;
  };
  // 131,072,000 bytes are 125 MiB, and all three hosts are still tried; at 150,000,000 host C is
  // left out.
  EXPECT_EQ(hosts_of(runs(131'072'000)), (std::vector<std::string>{"/api.php", "/api.php", "/upload"}));
  EXPECT_EQ(hosts_of(runs(150'000'000)), (std::vector<std::string>{"/api.php", "/api.php"}));
  // 204,472,320 bytes are 195 MiB, still accepted for two hosts. One byte more leaves a single
  // host.
  EXPECT_EQ(runs(204'472'320).size(), 2u);
  auto largest = runs(204'472'321);
  ASSERT_EQ(largest.size(), 1u);
  // Index 3 is the value after --max-time. 240 is host B's time, where A has 180, so the remaining
  // run is B's.
  EXPECT_EQ(largest[0][3], "240");
}

// The program exits during host A's transfer: it ends, no other host is tried, and the
// answer says the upload was cancelled. In a child process: the end is for the whole process.
TEST_F(Sharing, ExitDuringTheTransferCancelsTheUpload) {
  auto runs = root / "curl.runs";
  options.curl = (root / "curl").string();
  // exec makes the sleep take over the shell's process, so ending the started program ends the
  // sleep itself and leaves no child behind.
  write_file(options.curl, "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec sleep 60\n");
  fs::permissions(options.curl, fs::perms::owner_all);
  auto path = clip("a.mp4").string();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::optional<std::expected<std::string, std::string>> answer;
    std::thread uploading([&] { answer = upload(path); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The shell makes the file before it writes the line: wait for the line itself.
    auto ran = [&] { std::error_code ec; return fs::file_size(runs, ec) >= 4 && !ec; };
    while (!ran() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runtime::end_helper_programs();
    // The join comes before answer is read, because the other thread writes it.
    uploading.join();
    // _exit leaves the child without running the fixture's teardown or the rest of the test
    // program; the exit code alone carries the result to the parent.
    _exit(*answer == std::unexpected(std::string("Upload cancelled: Orvex is closing")) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code, so this is checked before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: another answer than the cancellation";
  std::ifstream in(runs);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A second line would mean that another host was tried after the cancellation.
  EXPECT_EQ(all, "run\n") << "only host A's transfer ran";
}

TEST(CurlFileField, QuotesThePathAsCurlReadsIt) {
  EXPECT_EQ(curl_file_field("f", "/a,b;c/d.mp4"), "f=@\"/a,b;c/d.mp4\"");
  // Inside the quotes a quote or a backslash gets a backslash before it: a"b\c becomes a\"b\\c.
  EXPECT_EQ(curl_file_field("f", "/a\"b\\c.mp4"), "f=@\"/a\\\"b\\\\c.mp4\"");
}

}  // namespace
}  // namespace orvex::library
