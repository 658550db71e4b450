/*
 * Runs the updater against a loopback HTTP host that serves signed manifests and release files,
 * then checks what is left on disk. The fixture makes a signing key and a companion root whose
 * current version is 2.0.0, and make() returns an updater pointed at that root and host. A test
 * puts bodies on the host, calls Check, Stage or Switch, and compares folder names, progress lines
 * and error details. Stage takes a manifest directly, so the refusal cases pass unsigned ones
 * built by hand. The host's maps and request list are shared by its handler and the test under one
 * mutex.
 */
#include "update/updater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "httpd/server.h"
#include "install/sha256.h"
#include "perr/perr.h"
#include "registrar/install_dirs.h"
#include "signing.h"
#include "testing/temp_dir.h"
#include "update/test_archive.h"
#include "testing/support.h"

namespace brellox::update {
namespace {

using testing::ReadAll;
using testing::WriteFile;

std::string upper(std::string s) {
  for (char& c : s) {
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string sha256(std::string_view data) {
  install::Sha256 h;
  h.Write(data);
  return h.HexSum();
}

// The detail of an "update_failed" error.
std::string detail(const Error& e) {
  // Checking the code here means that a test comparing a detail also proves the error is
  // "update_failed".
  perr::Error c = perr::As(e);
  EXPECT_EQ(c.Code, "update_failed") << e.Text();
  return c.Detail;
}

// A run that fails gives its error text instead of output, so the caller's comparison fails and
// shows the reason.
std::string runVersion(const fs::path& program) {
  auto out = execx::Run(Token(), execx::Input{.Name = program.string(), .Args = {"version"}});
  return out ? out->Stdout : out.error().Text();
}

// An address on loopback where nothing listens: the port of a socket bound and closed again.
std::string closedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, which lets the system pick a free port; getsockname then
  // reads the chosen one back into a.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}/companion/manifest.json", ntohs(a.sin_port));
}

// A loopback update host: serves the bodies put under their paths, 404 for anything else.
class UpdateHost {
 public:
  UpdateHost() {
    // The handler captures this, so the host must stay at one address while the server runs.
    auto s = httpd::Server::Start(httpd::Options{
        .Handle = [this](const httpd::Request& req, httpd::ResponseWriter& w) { serve(req, w); }});
    EXPECT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  // Closes the server while the mutex and maps still exist. server_ is declared first and so
  // destroyed last, after the members that serve uses.
  ~UpdateHost() { server_->Close(std::chrono::seconds(5)); }

  // Replaces an earlier body under the same path, which lets a test change the manifest between
  // checks. The path is given without a query, as serve looks it up by req.Path().
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  // Served in chunks without a declared length.
  void PutStream(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    streams_[path] = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string URL(std::string_view pathAndQuery) const {
    return server_->URL() + std::string(pathAndQuery);
  }

 private:
  // A body that is found is copied under the lock and sent after the lock is released, so a slow
  // client does not hold up Put or Requests. A path present in both maps is served from bodies_.
  void serve(const httpd::Request& req, httpd::ResponseWriter& w) {
    std::string body;
    bool stream = false;
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so requests answered with 404 count too.
      requests_.push_back(req.Target);
      std::string path(req.Path());
      if (auto it = bodies_.find(path); it != bodies_.end()) {
        body = it->second;
      } else if (auto st = streams_.find(path); st != streams_.end()) {
        body = st->second;
        stream = true;
      } else {
        (void)w.Send(404, "not here");
        return;
      }
    }
    if (!stream) {
      (void)w.Send(200, body);
      return;
    }
    // A 5000-byte body goes out in ten pieces. A client that gives up at its download limit may
    // hang up before the last one, so a failed write just ends the reply.
    for (size_t i = 0; i < body.size(); i += 500) {
      if (!w.Write(std::string_view(body).substr(i, 500))) {
        return;
      }
    }
  }

  std::unique_ptr<httpd::Server> server_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> streams_;
  std::vector<std::string> requests_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = signing::GenerateKey();
    ASSERT_TRUE(kp) << kp.error().Text();
    key = *kp;
    // The running companion.
    WriteFile(root / "2.0.0" / "brellox-companion", "running program");
    // Points "current" at 2.0.0, the state that staging must leave as it is.
    ASSERT_TRUE(registrar::SwitchCurrent("linux", "2.0.0", root));
  }

  // The callback writes to the fixture's list, so the updater must not outlive the fixture, and
  // updaters made in one test share that list. The platform is fixed to linux-amd64, the one key
  // signedManifest writes, whatever the build's own names are.
  Updater make() {
    Updater u = New(key.Public, "2.0.0", [this](const events::Event& e) {
      progress.push_back(e.value("stage", "") + ": " + e.value("message", ""));
    });
    u.Root = root;
    u.Home = tmp / "home";
    u.GOOS = "linux";
    u.GOARCH = "amd64";
    u.ManifestURL = host.URL("/companion/manifest.json");
    return u;
  }

  std::string signedManifest(const std::string& version, const std::string& url,
                             const std::string& sum) {
    // Doubled braces are fmt's escape for literal ones. The values go in without JSON escaping, so
    // they must not hold quotes or backslashes.
    std::string text = fmt::format(
        R"({{"version":"{}","minExtensionVersion":"0.2.0","files":{{"linux-amd64":{{"url":"{}","sha256":"{}"}}}}}})",
        version, url, sum);
    auto s = signing::SignManifest(key.PrivatePEM, text);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : "";
  }

  // What the root holds besides the running install.
  void expectNothingStaged() {
    // The list is exact, so a left-over temporary entry in the root fails here just as a staged
    // version folder would.
    EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"2.0.0", "current"}));
    EXPECT_EQ(ReadAll(root / "current" / "brellox-companion"), "running program");
  }

  // tmp must stay above root: members are initialised in declaration order, and root is built from
  // tmp.
  testing::TempDir tmp;
  fs::path root = tmp / "companion";
  signing::KeyPair key;
  UpdateHost host;
  std::vector<std::string> progress;
};

TEST_F(UpdaterTest, StagesANewerReleaseFromTheUpdateHostAndSwitchesToIt) {
  std::string program = ReadAll(NEWER_HELPER);
  struct Case {
    const char* name;
    std::string path;  // with any query
    // Without a format the program is served bare, with no archive around it.
    std::optional<Format> format;
  };
  // The third path has its extension in capitals and a dot inside the query, so a format taken
  // from the tail of the raw URL would come out wrong.
  const Case cases[] = {
      {"tar.gz", "/r/brellox-companion-3.0.0-linux-amd64.tar.gz", Format::TarGz},
      {"zip", "/r/brellox-companion.zip", Format::Zip},
      {"zip in capitals with a query", "/r/BRELLOX.ZIP?X-Sig=a.b&e=1", Format::Zip},
      {"the program itself", "/r/brellox-companion", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the running version alone, with an old folder to prune.
    ASSERT_TRUE(RemoveAll(root / "3.0.0"));
    WriteFile(root / "1.0.0" / "brellox-companion", "old");
    // After an earlier case "current" still names 3.0.0, whose folder has just been removed; this
    // points it back at 2.0.0.
    ASSERT_TRUE(registrar::SwitchCurrent("linux", "2.0.0", root));
    progress.clear();

    std::string release = program;
    if (c.format) {
      // The program sits in a subfolder next to a licence file, yet the staged folder must hold
      // the program alone, at its top level.
      WriteArchive(tmp / "release", *c.format,
                   {{"brellox-companion-3.0.0/", "", Entry::Dir},
                    {"brellox-companion-3.0.0/LICENSE", "license"},
                    {"brellox-companion-3.0.0/brellox-companion", program}});
      release = ReadAll(tmp / "release");
    }
    // Without a '?' find returns npos, and substr then keeps the whole path.
    host.Put(c.path.substr(0, c.path.find('?')), release);
    // The checksum is in capitals here, while download returns lowercase, so this passes only if
    // Stage compares them without regard to case.
    host.Put("/companion/manifest.json",
             signedManifest("3.0.0", host.URL(c.path), upper(sha256(release))));

    Updater u = make();
    auto m = u.Check(Token());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_TRUE(u.Newer(*m));
    auto dir = u.Stage(Token(), *m);
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(*dir, root / "3.0.0");
    EXPECT_EQ(testing::Names(*dir), std::vector<std::string>{"brellox-companion"});
    EXPECT_EQ(runVersion(*dir / "brellox-companion"), "3.0.0\n");
    // Staging leaves the running install alone and nothing behind.
    EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"1.0.0", "2.0.0", "3.0.0", "current"}));
    EXPECT_EQ(ReadAll(root / "current" / "brellox-companion"), "running program");

    ASSERT_TRUE(u.Switch("3.0.0"));
    // The link holds a bare folder name, relative to the root, so it does not depend on where the
    // root lies.
    EXPECT_EQ(fs::read_symlink(root / "current"), "3.0.0");
    EXPECT_EQ(runVersion(root / "current" / "brellox-companion"), "3.0.0\n");
    // Pruning drops 1.0.0 but keeps 2.0.0, the version just switched away from.
    EXPECT_EQ(testing::Names(root), (std::vector<std::string>{"2.0.0", "3.0.0", "current"}));
    // Check reports the first line, Stage the next three and Switch the last. The bare program
    // gives the same "unpack" line as the archives.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "check: Looking for a newer companion", "download: Downloading 3.0.0",
                            "verify: Checking the download", "unpack: Unpacking",
                            "switch: Switching to 3.0.0"}));
  }
  // The last case's download is the final request, so neither Switch nor the version runs after it
  // asked the host for anything.
  EXPECT_EQ(host.Requests().back(), "/r/brellox-companion");
}

TEST_F(UpdaterTest, StageRefusesAndLeavesNothingBehind) {
  std::string program = ReadAll(NEWER_HELPER);
  host.Put("/r/c", program);
  host.Put("/r/v", ReadAll(V_HELPER));
  // Both archives hold a working program, so the link or the climbing name is the sole ground for
  // refusing them.
  WriteArchive(tmp / "linked.tar.gz", Format::TarGz,
               {{"brellox-companion", program}, {"lib", "/usr/lib", Entry::Symlink}});
  host.Put("/r/linked.tar.gz", ReadAll(tmp / "linked.tar.gz"));
  WriteArchive(tmp / "climbing.zip", Format::Zip, {{"../brellox-companion", program}});
  host.Put("/r/climbing.zip", ReadAll(tmp / "climbing.zip"));
  // The checksum comes from the body passed in, not from what the host serves, so passing a
  // different body makes a mismatch.
  auto entry = [&](const std::string& path, const std::string& body) {
    return std::map<std::string, File>{{"linux-amd64", File{host.URL(path), sha256(body)}}};
  };

  struct Case {
    const char* name;
    Manifest m;
    std::string want;
  };
  // Exact texts also pin which check stops each case. "9.0.0-/../../x" would be cut at the '-' by
  // version::Parse and read as 9.0.0, above 2.0.0, so comparing numbers alone would let it through
  // to become a path. The short checksum has 63 digits instead of 64. The missing file still has a
  // well-formed checksum, that of an empty body, so the 404 is what fails. The last version case
  // expects 3.1.0 from a program that prints 3.0.0.
  const std::vector<Case> cases = {
      {"the running version",
       {.Version = "2.0.0", .Files = entry("/r/c", program)},
       "version 2.0.0 is not newer than 2.0.0"},
      {"an older version",
       {.Version = "1.9.9", .Files = entry("/r/c", program)},
       "version 1.9.9 is not newer than 2.0.0"},
      {"a version that climbs",
       {.Version = "9.0.0-/../../x", .Files = entry("/r/c", program)},
       "manifest version \"9.0.0-/../../x\" is not a version"},
      {"no entry for this platform",
       {.Version = "3.0.0", .Files = {{"windows-amd64", File{host.URL("/r/c"), sha256(program)}}}},
       "no download for linux-amd64"},
      {"a short checksum",
       {.Version = "3.0.0",
        .Files = {{"linux-amd64", File{host.URL("/r/c"), sha256(program).substr(1)}}}},
       "no download for linux-amd64"},
      {"a checksum mismatch",
       {.Version = "3.0.0", .Files = entry("/r/c", "something else")},
       "the download does not match the manifest's checksum"},
      {"a release file that is not there",
       {.Version = "3.0.0", .Files = entry("/r/gone", "")},
       "download: 404 Not Found"},
      {"a program printing \"v\" and the version",
       {.Version = "3.0.0", .Files = entry("/r/v", ReadAll(V_HELPER))},
       "the new binary does not report version 3.0.0"},
      {"a program printing another version",
       {.Version = "3.1.0", .Files = entry("/r/c", program)},
       "the new binary does not report version 3.1.0"},
      {"an archive with a link",
       {.Version = "3.0.0", .Files = entry("/r/linked.tar.gz", ReadAll(tmp / "linked.tar.gz"))},
       "unpack: the archive holds a link \"lib\""},
      {"an archive with a climbing name",
       {.Version = "3.0.0", .Files = entry("/r/climbing.zip", ReadAll(tmp / "climbing.zip"))},
       "unpack: the archive holds an unsafe name \"../brellox-companion\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host keeps its request list across cases, so only the growth since this point counts.
    size_t before = host.Requests().size();
    auto dir = make().Stage(Token(), c.m);
    ASSERT_FALSE(dir);
    EXPECT_EQ(detail(dir.error()), c.want);
    expectNothingStaged();
    if (c.want.find("not newer") != std::string::npos) {
      EXPECT_EQ(host.Requests().size(), before);  // nothing is fetched for an old version
    }
  }
}

TEST_F(UpdaterTest, ADownloadStopsAtTheLimit) {
  std::string big(5000, 'b');
  // With no declared length the limit can act only as bytes arrive; the second path covers a body
  // sent whole.
  host.PutStream("/stream", big);
  host.Put("/declared", big);
  host.Put("/fits", std::string(1000, 'f'));
  Updater u = make();
  u.MaxDownload = 1000;

  for (const char* path : {"/stream", "/declared"}) {
    SCOPED_TRACE(path);
    fs::path dest = tmp / "download";
    std::error_code ec;
    // Clears what the previous path may have left, so the size checked below belongs to this
    // download. With ec given, a missing file is no error.
    fs::remove(dest, ec);
    auto sum = u.download(Token(), host.URL(path), dest);
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().Text(), "download is over the limit");
    // A partial file may remain or not; either passes as long as no more than 1000 bytes reached
    // the disk.
    EXPECT_LE(fs::exists(dest) ? fs::file_size(dest) : 0, 1000u);
  }
  // Exactly 1000 bytes pass, so the limit is inclusive.
  auto sum = u.download(Token(), host.URL("/fits"), tmp / "fits");
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum, sha256(std::string(1000, 'f')));
  EXPECT_EQ(fs::status(tmp / "fits").permissions() & fs::perms::all, fs::perms(0600));

  // The checksum matches the full body, which leaves the size as the only reason to fail. Stage
  // puts "download: " before the text that download returned.
  auto dir = u.Stage(Token(), {.Version = "3.0.0",
                               .Files = {{"linux-amd64", File{host.URL("/stream"), sha256(big)}}}});
  ASSERT_FALSE(dir);
  EXPECT_EQ(detail(dir.error()), "download: download is over the limit");
  expectNothingStaged();
}

TEST_F(UpdaterTest, CheckProvesTheManifest) {
  // The release address is never fetched, as Check reads the manifest alone.
  std::string good = signedManifest("3.0.0", "https://h/c.tar.gz", sha256("x"));
  host.Put("/companion/manifest.json", good);
  auto m = make().Check(Token());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "3.0.0");
  EXPECT_EQ(progress, std::vector<std::string>{"check: Looking for a newer companion"});

  // Signed by someone else.
  auto other = signing::GenerateKey();
  ASSERT_TRUE(other);
  Updater u = make();
  // The manifest is intact and signed with the fixture's key, but this updater expects the other
  // one.
  u.Pub = other->Public;
  EXPECT_EQ(detail(u.Check(Token()).error()), "update manifest signature is not valid");

  // More than 1 MiB is not read, so a manifest that large cannot verify.
  std::string padded = good;
  // Spaces after the opening brace keep the JSON valid as a whole. A read that stops at 1 MiB ends
  // inside the padding, with the brace and 1048575 spaces, hence "unexpected end of input".
  padded.insert(1, std::string(kMaxManifest, ' '));
  host.Put("/companion/manifest.json", padded);
  EXPECT_EQ(detail(make().Check(Token()).error()),
            "manifest is not valid JSON: unexpected end of input");

  u = make();
  u.ManifestURL = host.URL("/elsewhere.json");
  EXPECT_EQ(detail(u.Check(Token()).error()), "manifest: 404 Not Found");

  // A request that cannot be sent names itself, without the query; a transport failure is the
  // manifest's.
  u = make();
  u.ManifestURL = "http://192.0.2.1/companion/manifest.json?k=v";
  std::string unsent = detail(u.Check(Token()).error());
  EXPECT_TRUE(HasPrefix(unsent, "GET http://192.0.2.1/companion/manifest.json: ")) << unsent;
  // A query can carry a credential, so it must stay out of text that may be shown or logged.
  EXPECT_EQ(unsent.find("k=v"), std::string::npos) << unsent;
  u = make();
  // Here the request is sent but the connection fails, so the detail begins with "manifest: " and
  // not with "GET".
  u.ManifestURL = closedPortURL();
  auto gone = u.Check(Token());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasPrefix(detail(gone.error()), "manifest: ")) << gone.error().Text();
}

TEST_F(UpdaterTest, ASwitchThatFailsLeavesTheRunningVersionCurrent) {
  auto r = make().Switch("9.9.9");
  ASSERT_FALSE(r);
  EXPECT_EQ(detail(r.error()), "version 9.9.9 is not installed");
  expectNothingStaged();
  EXPECT_EQ(fs::read_symlink(root / "current"), "2.0.0");
}

TEST(New, FillsInTheDefaults) {
  ::setenv("BRELLOX_COMPANION_MANIFEST_URL", "", 1);
  Updater u = New("key", "2.0.0", nullptr);
  // The variable is set but empty at this point, which must count the same as not set.
  EXPECT_EQ(u.ManifestURL, DefaultManifestURL());
  EXPECT_TRUE(HasPrefix(u.ManifestURL, "https://"));
  EXPECT_TRUE(HasSuffix(u.ManifestURL, "/companion/manifest.json"));
  ::setenv("BRELLOX_COMPANION_MANIFEST_URL", "http://127.0.0.1:9/m.json", 1);
  EXPECT_EQ(New("key", "2.0.0", nullptr).ManifestURL, "http://127.0.0.1:9/m.json");
  ::unsetenv("BRELLOX_COMPANION_MANIFEST_URL");

  EXPECT_EQ(u.Pub, "key");
  EXPECT_EQ(u.Current, "2.0.0");
  // 512 << 20 bytes.
  EXPECT_EQ(u.MaxDownload, 536870912);
  EXPECT_TRUE(u.HTTP != nullptr && u.Exec != nullptr);
  EXPECT_EQ(u.key(), std::string(platform::kOS) + "-" + std::string(platform::kArch));
  // The program's name follows the GOOS field and not the build's own system, so both forms can be
  // checked on one machine.
  u.GOOS = "windows";
  EXPECT_EQ(u.exeName(), "brellox-companion.exe");
  u.GOOS = "darwin";
  EXPECT_EQ(u.exeName(), "brellox-companion");
}

}  // namespace
}  // namespace brellox::update
