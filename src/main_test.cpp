// Black-box tests of the built program, started as a browser starts it.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/platform.h"
#include "base/random.h"
#include "build_config.h"
#include "pairing/pairing.h"
#include "testing/support.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"

namespace brellox {
namespace {

using testing::RunProgram;
using testing::WireClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = BRELLOX_PROGRAM;
// The program compares its first argument with the allowed origins, so passing this one starts
// serve mode.
const std::string kOrigin(build::kAllowedOrigins[0]);
const std::string kUsage =
    "usage: brellox-companion install | uninstall [--remove-clis] | doctor | version\n"
    "Chrome starts this program itself, with the extension's origin as its first argument.\n";

TEST(Program, CommandLine) {
  testing::TempDir home;
  auto env = testing::TestEnv(home.path().string());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string notStarted = "brellox-companion: not started by the Brellox extension\n";
  std::string verbose =
      std::string(build::kVersion) +
      "\nhost: io.brellox.companion\nprotocol: 2, extension versions from 0.2.0\n";
  for (auto o : build::kAllowedOrigins) {
    verbose += "origin: " + std::string(o) + "\n";
  }
  std::string noSlash = kOrigin.substr(0, kOrigin.size() - 1);
  std::string upper = kOrigin;
  upper[20] = static_cast<char>(upper[20] - 'a' + 'A');
  for (const auto& c : std::vector<Case>{
           {{}, 2, "", kUsage},
           {{"version"}, 0, std::string(build::kVersion) + "\n", ""},
           {{"--version", "extra"}, 0, std::string(build::kVersion) + "\n", ""},
           {{"-v"}, 0, std::string(build::kVersion) + "\n", ""},
           {{"version", "--verbose"}, 0, verbose, ""},
           {{"Version"}, 1, "", notStarted + kUsage},
           {{"-V"}, 1, "", notStarted + kUsage},
           {{noSlash}, 1, "", notStarted + kUsage},
           {{upper}, 1, "", notStarted + kUsage},
           {{"chrome-extension://"}, 1, "", notStarted + kUsage},
           {{"--help"}, 0, kUsage, ""},
           {{"-h", "extra"}, 0, kUsage, ""},
           {{"help"}, 0, kUsage, ""},
           {{"Help"}, 1, "", notStarted + kUsage},
       }) {
    auto r = RunProgram(kProgram, c.args, env);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// A browser only says "Native host has exited"; the log says which origin was refused.
TEST(Program, RefusedOriginIsLogged) {
  testing::TempDir home;
  std::string other = "chrome-extension://" + std::string(32, 'z') + "/";
  auto r = RunProgram(kProgram, {other}, testing::TestEnv(home.path().string()));
  EXPECT_EQ(r.code, 1);
  std::string log = testing::ReadAll(home / ".brellox/logs/companion.log");
  EXPECT_NE(log.find(fmt::format("Z refused origin \"{}\": not one of the {} allowed extension "
                                 "origins\n",
                                 other, build::kAllowedOrigins.size())),
            std::string::npos)
      << log;
}

// The self-check through the built program: an empty home has nothing usable (exit 1, each
// problem named); after install and with a supported CLI on PATH all is usable (exit 0).
TEST(Program, DoctorReportsWhatIsMissingAndWhatIsUsable) {
  testing::TempDir home;
  auto env = testing::TestEnv(home.path().string());
  auto broken = RunProgram(kProgram, {"doctor"}, env);
  EXPECT_EQ(broken.code, 1) << broken.out;
  EXPECT_NE(broken.out.find("problem: no browser registration found"), std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("problem: no supported CLI found"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("problems found."), std::string::npos) << broken.out;

  ASSERT_EQ(RunProgram(kProgram, {"install"}, env).code, 0);
  fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // The environment is built again with bin, so that the two programs written below are found on
  // PATH.
  env = testing::TestEnv(home.path().string(), bin.string());
  for (const char* tool : {"zenity", "claude"}) {
    // One script serves under both names: it ignores its arguments, prints a version line and
    // exits with 0. The temporary stream is closed at the end of the statement, so the file is
    // complete before it is made executable.
    std::ofstream(bin / tool) << "#!/bin/sh\necho '2.1.310 (Claude Code)'\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  auto healthy = RunProgram(kProgram, {"doctor"}, env);
  EXPECT_EQ(healthy.code, 0) << healthy.out;
  EXPECT_NE(healthy.out.find("All is usable."), std::string::npos) << healthy.out;
}

// Builds the four-byte length in front of a frame, lowest byte first whatever the host's order: 9
// gives 09 00 00 00 and 67108865 gives 01 00 00 04.
std::string header(uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
}

// The order of the members matters: port's initializer reads home, so home must be declared first.
// On the way out port is destroyed before the folder it works in.
class Serve : public ::testing::Test {
 protected:
  testing::TempDir home;
  WireClient port{kProgram, {kOrigin}, testing::TestEnv(home.path().string())};
};

TEST_F(Serve, MalformedFramesAreAnsweredAndTheLoopReadsOn) {
  // The text is 9 bytes long, as its header says. The framing is intact and only the parsing
  // fails, so the next frame can still be found.
  port.SendRaw(header(9) + "not json!");
  json e = port.Read();
  EXPECT_EQ(e, json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false})"));

  port.Send({{"v", 2}, {"id", 7}, {"type", "status"}});
  EXPECT_EQ(port.Read()["detail"], "id must be a non-empty string");

  // The first request here with a valid id, and the first answer that repeats one. It is refused
  // only because nobody has authenticated.
  port.Send({{"v", 2}, {"id", "s1"}, {"type", "status"}});
  EXPECT_EQ(port.Read(), json::parse(R"({"v":2,"type":"error","code":"unpaired",
                                         "retryable":false,"id":"s1"})"));
  port.CloseInput();
  EXPECT_EQ(port.Wait(), 0);

  // Read after Wait, when the process has written its last line. The search starts at the Z, which
  // leaves out the part of the line that changes from run to run.
  std::string log = testing::ReadAll(home / ".brellox/logs/companion.log");
  EXPECT_NE(log.find("Z companion " + std::string(build::kVersion) + " started (" +
                     std::string(platform::kOS) + "/" + std::string(platform::kArch) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("Z companion stopped\n")) << log;
}

// Broken text inside a string reads as U+FFFD, so such a request goes on as any other (here:
// refused before authentication, with its id); a frame broken outside its strings is answered
// with its id and what is wrong.
TEST_F(Serve, BrokenTextIsAnsweredWithItsId) {
  std::string raw = R"({"v":2,"id":"s1","type":"status","text":"\ud83d slice"})";
  port.SendRaw(header(static_cast<uint32_t>(raw.size())) + raw);
  EXPECT_EQ(port.Read(), json::parse(R"({"v":2,"type":"error","code":"unpaired",
                                         "retryable":false,"id":"s1"})"));
  raw = "{\"v\":2,\"id\":\"s2\",\"type\":\"status\",\"text\":\"\xFF\xC3\"}";
  port.SendRaw(header(static_cast<uint32_t>(raw.size())) + raw);
  EXPECT_EQ(port.Read()["id"], "s2");
  raw = "{\"v\":2,\"id\":\"s3\",\"type\":\"status\",\"x\":\xFF}";
  port.SendRaw(header(static_cast<uint32_t>(raw.size())) + raw);
  EXPECT_EQ(port.Read(), json::parse(R"({"v":2,"type":"error","code":"bad_request",
      "retryable":false,"id":"s3","detail":"syntax error at byte 37: invalid value"})"));
  raw = R"({"v":2,"id":"s4","type":"status","text":"\ud83d")";
  port.SendRaw(header(static_cast<uint32_t>(raw.size())) + raw);
  EXPECT_EQ(port.Read(), json::parse(R"({"v":2,"type":"error","code":"bad_request",
      "retryable":false,"id":"s4","detail":"syntax error at byte 48: unexpected end of input"})"));
}

TEST_F(Serve, OversizedFrameIsSkippedAndAnswered) {
  // 67108864 bytes are 64 MiB, so this is the smallest length over the limit named in the answer.
  const uint32_t n = 67108864 + 1;
  // A pipe holds only a small part of this frame, so it is sent from a second thread while this
  // one waits for the answer. The whole body must be sent, or the next header would be taken for
  // part of it.
  std::thread writer([&] {
    port.SendRaw(header(n) + std::string(n, ' '));
    port.Send({{"v", 2}, {"id", "after"}, {"type", "status"}});
  });
  json e = port.Read(60s);
  writer.join();
  EXPECT_EQ(e["code"], "bad_request");
  EXPECT_EQ(e["detail"], "frame over 67108864 bytes");
  EXPECT_FALSE(e.contains("id"));
  EXPECT_EQ(port.Read()["id"], "after");
}

TEST_F(Serve, ImplausibleLengthEndsTheProcessWithoutAnswer) {
  // This is 1 GiB plus one byte. A frame slightly over 64 MiB is skipped and answered, but a
  // length like this ends the process without a word and with exit code 0.
  port.SendRaw(header(1073741825));
  EXPECT_FALSE(port.ReadFrame(20s));
  EXPECT_EQ(port.Wait(), 0);
}

TEST_F(Serve, HeaderCutShortEndsCleanly) {
  // Two of the four header bytes and then the end of input must count as an ordinary end, not as
  // an error to answer.
  port.SendRaw(header(5).substr(0, 2));
  port.CloseInput();
  EXPECT_FALSE(port.ReadFrame(20s));
  EXPECT_EQ(port.Wait(), 0);
}

TEST_F(Serve, TerminationSignalEndsTheProcess) {
  // The port stays open: only the signal can end the read loop.
  port.Send({{"v", 2}, {"id", "s1"}, {"type", "status"}});
  // Reading the answer first shows that the program is up and in its read loop, so the signal does
  // not strike while it is still starting.
  ASSERT_EQ(port.Read()["code"], "unpaired");
  port.Signal(SIGTERM);
  EXPECT_EQ(port.Wait(10s), 0);
}

TEST(Program, InstallAndUninstall) {
  testing::TempDir home;
  auto env = testing::TestEnv(home.path().string());
  std::string h = home.path().string();
  auto r = RunProgram(kProgram, {"install"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string manifest =
      h + "/.config/google-chrome/NativeMessagingHosts/io.brellox.companion.json";
  EXPECT_EQ(r.out, "Installed Brellox companion " + std::string(build::kVersion) + " in " + h +
                       "/.brellox/companion/" + std::string(build::kVersion) + "\n" +
                       "Registered: " + manifest + "\n" +
                       "Linked: " + h + "/.local/bin/brellox-companion\n" + h +
                       "/.local/bin is not on your PATH: add it (for example with export PATH=\"" +
                       h + "/.local/bin:$PATH\" in ~/.profile) to run brellox-companion by its "
                       "name.\n"
                       "Reload the Brellox Plenvia extension, then pick Claude or ChatGPT in "
                       "Pallwick's Model settings.\n");
  EXPECT_EQ(r.err, "");
  json m = json::parse(testing::ReadAll(manifest));
  EXPECT_EQ(m["path"], h + "/.brellox/companion/current/brellox-companion");
  // By its name, once the command folder is on PATH.
  auto byName = RunProgram("/bin/sh", {"-c", "brellox-companion version"},
                           testing::TestEnv(h, h + "/.local/bin"));
  EXPECT_EQ(byName.out, std::string(build::kVersion) + "\n") << byName.err;

  // Paired once: the pairing files are there to remove too.
  testing::WriteFile(h + "/.local/share/brellox/pairings/Default", "sealed");
  auto u = RunProgram(kProgram, {"uninstall", "--remove-clis"}, env);
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out, "Removed: " + manifest + "\n" +                                //
                       "Removed: " + h + "/.config/google-chrome/NativeMessagingHosts\n" +  //
                       "Removed: " + h + "/.config/google-chrome\n" +                     //
                       "Removed: " + h + "/.local/bin/brellox-companion\n" +              //
                       "Removed: " + h + "/.local/bin\n" +                                //
                       "Removed: " + h + "/.brellox/companion\n" +                        //
                       "Removed: " + h + "/.local/share/brellox/pairings\n" +             //
                       "Removed: " + h + "/.local/share/brellox\n" +                      //
                       "Removed: " + h + "/.brellox\n" +                                  //
                       "Removed the Brellox companion.\n");
  for (const char* gone : {"/.brellox", "/.local/bin", "/.local/share/brellox", "/AppData",
                           "/.config/google-chrome"}) {
    EXPECT_FALSE(std::filesystem::exists(h + gone)) << gone;
  }
  auto again = RunProgram(kProgram, {"uninstall", "--remove-clis"}, env);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "The Brellox companion was not installed: nothing was removed.\n");
}

// Pairing files from the Windows-style folder move to the data folder at the first start.
TEST(Program, PairingsMoveToTheDataFolder) {
  testing::TempDir home;
  std::string h = home.path().string();
  testing::WriteFile(h + "/AppData/Local/Brellox/pairings/Default", "sealed");
  testing::WriteFile(h + "/AppData/Local/Brellox/pairing.key", "key");
  RunProgram(kProgram, {kOrigin}, testing::TestEnv(h));
  EXPECT_EQ(testing::ReadAll(h + "/.local/share/brellox/pairings/Default"), "sealed");
  EXPECT_EQ(testing::ReadAll(h + "/.local/share/brellox/pairing.key"), "key");
  EXPECT_FALSE(std::filesystem::exists(h + "/AppData"));
  EXPECT_NE(testing::ReadAll(h + "/.brellox/logs/companion.log")
                .find("pairings: moved from ~/AppData/Local/Brellox to ~/.local/share/brellox"),
            std::string::npos);
}

TEST(Program, RemoveClisOnlyAsTheSecondArgument) {
  struct Case {
    std::vector<std::string> args;
    bool removesCLIs;
  };
  // The flag counts only directly after uninstall. Words behind it are ignored, and a flag that is
  // misspelled or comes later is not an error: the exit code stays 0 and the CLI is kept.
  for (const auto& c : std::vector<Case>{
           {{"uninstall", "--remove-clis"}, true},
           {{"uninstall", "--remove-clis", "extra"}, true},
           {{"uninstall", "--REMOVE-CLIS"}, false},
           {{"uninstall", "extra", "--remove-clis"}, false},
           {{"uninstall"}, false},
       }) {
    // Each case gets a home of its own, since an uninstall changes what the next one would find.
    testing::TempDir home;
    auto cli = home / ".brellox/cli/codex/0.164.0/codex";
    testing::WriteFile(cli, "x");
    auto r = RunProgram(kProgram, c.args, testing::TestEnv(home.path().string()));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::filesystem::exists(cli), !c.removesCLIs) << c.args.back();
  }
}

// The handshake through the built program, with a dialog program placed first on PATH.
class Handshake : public ::testing::Test {
 protected:
  // answer: the dialog's exit code (0 is yes). Every start is counted in a file. display:
  // whether the companion sees a desktop session.
  void startWithDialog(int answer, bool display = true, std::string say = "") {
    auto bin = home / "bin";
    std::filesystem::create_directories(bin);
    testing::WriteFile(bin / "zenity", "#!/bin/sh\necho \"$@\" >> '" + (home / "dialogs").string() +
                                           "'\n" + say + "exit " + std::to_string(answer) + "\n");
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms(0755));
    auto env = testing::TestEnv(home.path().string(), bin.string());
    if (display) {
      env.push_back("DISPLAY=:0");
    }
    port = std::make_unique<WireClient>(kProgram, std::vector<std::string>{kOrigin}, env);
  }
  int dialogs() {
    std::string d = testing::ReadAll(home / "dialogs");
    return static_cast<int>(std::count(d.begin(), d.end(), '\n'));
  }
  json hello() {
    port->Send({{"v", 2},
                {"id", "h"},
                {"type", "hello"},
                {"protocol", 2},
                {"extensionVersion", "0.2.0"},
                {"profileId", profile}});
    return port->Read()["result"];
  }
  json pair() {
    port->Send({{"v", 2},
                {"id", "p"},
                {"type", "pair"},
                {"profileId", profile},
                {"secret", secret},
                {"brelloxUser", "ann@example.com"}});
    return port->Read();
  }
  json auth(const std::string& mac) {
    port->Send({{"v", 2}, {"id", "a"}, {"type", "auth"}, {"profileId", profile}, {"mac", mac}});
    return port->Read();
  }

  testing::TempDir home;
  std::unique_ptr<WireClient> port;
  std::string profile = "profile_0123456789ab";
  // Drawn once for each test object. pair() sends it and the tests compute their MACs from it, so
  // both ends work with the same secret, also after a restart.
  std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
};

TEST_F(Handshake, PairAllowedThenAuthenticated) {
  startWithDialog(0);
  json h1 = hello();
  EXPECT_EQ(h1["paired"], false);
  EXPECT_EQ(h1["os"], std::string(platform::kOS));
  EXPECT_EQ(h1["minExtensionVersion"], "0.2.0");
  EXPECT_EQ(h1["capabilities"].size(), 12u);
  EXPECT_EQ(pair()["result"], json::parse(R"({"paired":true})"));
  EXPECT_EQ(dialogs(), 1);
  EXPECT_NE(testing::ReadAll(home / "dialogs").find("ann@example.com"), std::string::npos);

  json h2 = hello();
  EXPECT_EQ(h2["paired"], true);
  EXPECT_NE(h2["challenge"], h1["challenge"]);
  std::string challenge = h2["challenge"];
  std::string mac = *pairing::MAC(secret, challenge);
  EXPECT_EQ(auth(mac)["result"], json::parse(R"({"ok":true})"));
  // Authenticated: a request is no longer refused as unpaired.
  port->Send({{"v", 2}, {"id", "s"}, {"type", "status"}});
  EXPECT_NE(port->Read()["code"], "unpaired");

  // The challenge was used up; a MAC with a wrong character is refused.
  EXPECT_EQ(auth(mac)["code"], "unpaired");
  std::string wrong = *pairing::MAC(secret, hello()["challenge"].get<std::string>());
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(auth(wrong)["code"], "unpaired");

  // The pairing survives the process.
  port->CloseInput();
  EXPECT_EQ(port->Wait(), 0);
  std::string log = testing::ReadAll(home / ".brellox/logs/companion.log");
  EXPECT_NE(log.find("Z pairing: browser profile " + profile + " paired\n"), std::string::npos)
      << log;
  startWithDialog(0);
  EXPECT_EQ(hello()["paired"], true);
}

TEST_F(Handshake, RefusalAndCooldown) {
  startWithDialog(1);
  EXPECT_EQ(pair(), json::parse(R"({"v":2,"type":"error","code":"pairing_refused",
                                    "retryable":false,"id":"p"})"));
  json again = pair();
  EXPECT_EQ(again["code"], "pairing_refused");
  // The time left, in whole seconds, at most the 10 s of the cool-down.
  std::string detail = again["detail"];
  const std::string soon = "dialog: pairing: asked again too soon after a refusal; try again in ";
  ASSERT_TRUE(detail.starts_with(soon)) << detail;
  int left = std::stoi(detail.substr(soon.size()));
  EXPECT_TRUE(left >= 1 && left <= 10 && detail.ends_with(" s")) << detail;
  EXPECT_EQ(dialogs(), 1);  // no second dialog
  EXPECT_EQ(hello()["paired"], false);
}

// A dialog that never came up is not the person's "No": the answer and the log say why.
TEST_F(Handshake, ADialogThatCannotBeShownSaysWhy) {
  startWithDialog(1, false, "echo '(zenity:7): Gtk-WARNING **: cannot open display: ' >&2\n");
  json r = pair();
  EXPECT_EQ(r["code"], "pairing_refused");
  const std::string why =
      "the confirmation dialog could not be shown: zenity exited 1: (zenity:7): Gtk-WARNING **: "
      "cannot open display: (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  EXPECT_EQ(r["detail"], "dialog: " + why);
  port->CloseInput();
  EXPECT_EQ(port->Wait(), 0);
  std::string log = testing::ReadAll(home / ".brellox/logs/companion.log");
  EXPECT_NE(log.find("Z pairing dialog: " + why + "\n"), std::string::npos) << log;
}

// The real delay after the third wrong MAC, once: the built program's own duration is the
// behaviour here. The lock-out after twenty is tested with a short delay in the server's
// program tests.
TEST_F(Handshake, FromTheFourthWrongAuthTheAnswerWaitsTwoSeconds) {
  startWithDialog(0);
  for (int i = 1; i <= 4; i++) {
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(auth("AAAA")["code"], "unpaired") << i;
    if (i == 4) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);
    }
  }
  port->CloseInput();
  EXPECT_EQ(port->Wait(), 0);
}

// ---- The port under hostile input and a browser that stops reading ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space and add their own memory.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The companion started with plain pipes, for what the supervised client cannot set up: a
// non-blocking standard output, a small pipe, an address-space limit, writes that must not block.
class RawPort {
 public:
  struct Options {
    bool nonBlockingStdout = false;
    int stdoutPipeSize = 0;
    rlim_t addressSpace = 0;  // 0: no limit (also under the sanitizers, where none can work)
  };

  RawPort(const std::vector<std::string>& env, Options o) {
    int in[2], out[2];
    // Close-on-exec keeps our pipe ends out of the child. If it inherited in[1], it would hold its
    // own input open and never see the end after closeInput(). The copies made by dup2 at 0 and 1
    // do not carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The flag belongs to the open file description, which dup2 shares, so setting it here makes
    // the child's standard output non-blocking too.
    if (o.nonBlockingStdout) {
      ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    }
    if (o.stdoutPipeSize > 0) {
      ::fcntl(out[1], F_SETPIPE_SZ, o.stdoutPipeSize);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str()),
                            const_cast<char*>(kOrigin.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kProgram.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Our copies of the child's ends are closed by now. With out[1] still open in this process,
    // readFrame() would wait forever instead of seeing the end of the stream.
    in_ = in[1];
    out_ = out[0];
    if (o.addressSpace > 0 && !kSanitized) {
      // Set before the first frame is sent; what the program does with a frame is under it.
      rlimit lim{o.addressSpace, o.addressSpace};
      EXPECT_EQ(::prlimit(pid_, RLIMIT_AS, &lim, nullptr), 0);
    }
  }
  // A test may leave early through an ASSERT, so a child that is still known is killed and reaped
  // here. After wait() pid_ is -1 and this step is skipped.
  ~RawPort() {
    closeInput();
    if (out_ >= 0) {
      ::close(out_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A pipe may take only part of the bytes, so the rest is offered again until nothing is left.
  // The call blocks while the companion does not read, which is why large frames are written from
  // a thread.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0) << "the companion stopped reading or died";
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  static std::string frame(const std::string& payload) {
    return header(static_cast<uint32_t>(payload.size())) + payload;
  }
  // Writes the frame unless standard input stays full for the time given: false then. A frame
  // of at most PIPE_BUF bytes goes into a pipe whole or not at all.
  bool writeUnlessStuck(const std::string& f, std::chrono::milliseconds stuck) {
    EXPECT_LE(f.size(), size_t{PIPE_BUF});
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    while (true) {
      ssize_t n = ::write(in_, f.data(), f.size());
      if (n > 0) {
        return true;
      }
      pollfd p{in_, POLLOUT, 0};
      // Zero means that there was no room during the whole period, and only that counts as stuck.
      // After another result the write is tried again, and the period starts anew.
      if (::poll(&p, 1, static_cast<int>(stuck.count())) == 0) {
        ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) & ~O_NONBLOCK);
        return false;
      }
    }
  }
  void closeInput() {
    if (in_ >= 0) {
      ::close(in_);
      // Makes a second call harmless: tests close the input themselves and the destructor does it
      // again, when the number could already belong to another file.
      in_ = -1;
    }
  }
  // Gives nothing at the end of the stream, also when the header is cut short. A body cut short is
  // recorded as a test failure as well, since the stream is then out of step.
  std::optional<std::string> readFrame() {
    char h[4];
    if (!readExact(h, 4)) {
      return std::nullopt;
    }
    // The bytes go through unsigned char because a negative char would set the higher bits as
    // well. The top byte is widened first, so that shifting by 24 cannot reach the sign bit of an
    // int. Bytes 00 00 00 04 give 67108864.
    uint32_t n = static_cast<unsigned char>(h[0]) | static_cast<unsigned char>(h[1]) << 8 |
                 static_cast<unsigned char>(h[2]) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(h[3])) << 24;
    std::string p(n, '\0');
    if (!readExact(p.data(), n)) {
      ADD_FAILURE() << "frame of " << n << " bytes cut short";
      return std::nullopt;
    }
    return p;
  }
  // At the end of the stream this is an empty object, so a comparison in the test fails instead of
  // the parser throwing.
  json read() {
    auto f = readFrame();
    return f ? json::parse(*f) : json::object();
  }
  // A figure from /proc/<pid>/status ("VmHWM" in kB, "Threads").
  int64_t status(const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(key + ":")) {
        // The number parser skips the blanks after the colon and stops before the unit, so "VmHWM:
        // 5120 kB" gives 5120.
        return std::stoll(line.substr(key.size() + 1));
      }
    }
    return -1;
  }
  // Gives the exit code, or the negative signal number if the child was killed, so SIGKILL gives
  // -9. It waits without a time limit. pid_ is cleared because a reaped number may be given to
  // another process, which the destructor must not kill.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }

 private:
  // A read from a pipe may bring fewer bytes than asked for, so it goes on until n have come. End
  // of stream and error both give false, and an n of 0 succeeds without reading.
  bool readExact(char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(out_, p + got, n - got);
      if (r <= 0) {
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

constexpr rlim_t kGiB = rlim_t{1} << 30;
constexpr int64_t kMiB = 1024;  // in the kB of /proc

TEST(Hostile, LongIdIsRefusedWithoutBuildingItsAnswer) {
  // Each chunk of the answer would repeat the id: once 38 GB of frames built up front.
  testing::TempDir home;
  RawPort port(testing::TestEnv(home.path().string()), {.addressSpace = 2 * kGiB});
  // The frame is far below the 64 MiB limit, so the length of the id is the one reason to refuse
  // it. The answer leaves the id out.
  std::string id(899909, 'a');
  port.write(RawPort::frame(R"({"v":2,"id":")" + id + R"(","type":"status"})"));
  EXPECT_EQ(port.read(), json::parse(R"({"v":2,"type":"error","code":"bad_request",
      "retryable":false,"detail":"id is longer than 256 bytes"})"));
  port.write(RawPort::frame(R"({"v":2,"id":"s","type":"status"})"));
  EXPECT_EQ(port.read()["code"], "unpaired");
  // VmHWM is the peak of resident memory, so it also shows what was given back since. It is read
  // while the process still runs, as the entry in /proc loses its memory figures at exit.
  EXPECT_LT(port.status("VmHWM"), (kSanitized ? 1024 : 64) * kMiB);
  port.closeInput();
  EXPECT_EQ(port.wait(), 0);
}

TEST(Hostile, DeepNestingCostsLittleMoreThanTheFrame) {
  // 64 MiB of "[" once made 4.9 GB of nested arrays.
  testing::TempDir home;
  RawPort port(testing::TestEnv(home.path().string()), {.addressSpace = 2 * kGiB});
  // Exactly the largest length accepted. One byte more would be skipped as oversized and the
  // nesting would never be looked at.
  const uint32_t n = 67108864;
  std::thread writer([&] { port.write(header(n) + std::string(n, '[')); });
  json e = port.read();
  writer.join();
  EXPECT_EQ(e, json::parse(R"({"v":2,"type":"error","code":"bad_request","retryable":false})"));
  // Without a sanitizer the bound is 2 * 64 + 16 = 144 MiB, which is room for the frame twice and
  // 16 MiB for the rest.
  EXPECT_LT(port.status("VmHWM"), (kSanitized ? 1024 : 2 * 64 + 16) * kMiB);
  port.write(RawPort::frame(R"({"v":2,"id":"s","type":"status"})"));
  EXPECT_EQ(port.read()["code"], "unpaired");
  port.closeInput();
  EXPECT_EQ(port.wait(), 0);
}

// Before authentication only the handshake's small messages can be wanted: a longer frame is
// answered from its head, its id found there, and never held whole (such frames reached 2 GB).
TEST(Hostile, ALongFrameBeforeAuthenticationIsNeverHeld) {
  testing::TempDir home;
  RawPort port(testing::TestEnv(home.path().string()), {.addressSpace = 2 * kGiB});
  const uint32_t n = 67108864;
  std::string head = R"({"v":2,"id":"big","type":"hello","protocol":2,"text":")";
  std::thread writer([&] {
    port.write(header(n) + head + std::string(n - head.size() - 2, 'a') + "\"}");
  });
  EXPECT_EQ(port.read(), json::parse(R"({"v":2,"type":"error","code":"unpaired",
      "retryable":false,"id":"big","detail":"a frame over 65536 bytes before authentication"})"));
  writer.join();
  head = R"({"v":2,"id":"bad","type":"status","images":[{},,)";
  writer = std::thread([&] { port.write(header(n) + head + std::string(n - head.size(), ' ')); });
  EXPECT_EQ(port.read(), json::parse(R"({"v":2,"type":"error","code":"bad_request",
      "retryable":false,"id":"bad","detail":"syntax error at byte 47: invalid value"})"));
  writer.join();
  int64_t peak = port.status("VmHWM");
  std::printf("64 MiB frames before authentication: peak %lld MiB\n",
              static_cast<long long>(peak / kMiB));
  EXPECT_LT(peak, (kSanitized ? 1024 : 12) * kMiB);
  port.write(RawPort::frame(R"({"v":2,"id":"s","type":"status"})"));
  EXPECT_EQ(port.read()["code"], "unpaired");
  port.closeInput();
  EXPECT_EQ(port.wait(), 0);
}

TEST(Hostile, ABrowserThatStopsReadingHoldsBackRequestsNotThreads) {
  // Requests that run as tasks (pair, refused at once) while nobody reads standard output: the
  // companion must stop reading once 16 answers wait, not start a thread for each request.
  testing::TempDir home;
  RawPort port(testing::TestEnv(home.path().string()), {.addressSpace = 2 * kGiB});
  int sent = 0;
  for (; sent < 4000; sent++) {
    std::string req = fmt::format(R"({{"v":2,"id":"p{}","type":"pair","profileId":"x"}})", sent);
    // A request that got stuck was not written at all and is not counted, so sent is the number
    // delivered whole, with ids from p0 to p followed by sent - 1.
    if (!port.writeUnlessStuck(RawPort::frame(req), 3s)) {
      break;
    }
  }
  EXPECT_LT(sent, 4000) << "the companion kept reading with nobody reading its answers";
  // Sixteen for the answers that may wait, and twelve for the other threads of the process.
  EXPECT_LE(port.status("Threads"), 16 + 12);
  // Every request is answered, whole, once the browser reads again.
  std::set<std::string> ids;
  int busy = 0;
  // The ids differ, so the set grows only with an answer to a request not answered before. The
  // loop ends when each one sent has had its answer.
  while (ids.size() < static_cast<size_t>(sent)) {
    auto f = port.readFrame();
    ASSERT_TRUE(f) << ids.size() << " of " << sent << " answered";
    json a = json::parse(*f);
    ids.insert(a["id"].get<std::string>());
    busy += a["code"] == "busy";
  }
  // At least one request must have been turned away as busy, which shows that the limit on running
  // tasks was reached.
  EXPECT_GT(busy, 0);
  port.closeInput();
  EXPECT_FALSE(port.readFrame());
  EXPECT_EQ(port.wait(), 0);
}

TEST(Hostile, NonBlockingStandardOutputKeepsTheStreamInStep) {
  // A write that would block is waited out, never taken for a failure halfway through a frame.
  testing::TempDir home;
  // Each answer repeats an id of 256 bytes, so 300 answers need more than 76800 bytes and fill the
  // 4096-byte pipe many times over.
  RawPort port(testing::TestEnv(home.path().string()),
               {.nonBlockingStdout = true, .stdoutPipeSize = 4096});
  const int n = 300;
  std::string id(256, 'x');
  std::thread writer([&] {
    for (int i = 0; i < n; i++) {
      // The last 252 characters of id and four digits make 256 bytes, the longest id that is
      // accepted. The digits number the requests.
      port.write(RawPort::frame(
          fmt::format(R"({{"v":1,"id":"{}{:04}","type":"status"}})", id.substr(4), i)));
    }
    port.closeInput();
  });
  int got = 0;
  // Ends at the end of the stream, which comes because the writer closes the input after its last
  // request.
  while (auto f = port.readFrame()) {
    json a = json::parse(*f);
    EXPECT_EQ(a["detail"], "v must be 2");
    // The number in the id must match the count so far, so an answer that is lost, doubled or out
    // of order shows up at once.
    EXPECT_EQ(a["id"], fmt::format("{}{:04}", id.substr(4), got));
    got++;
  }
  writer.join();
  EXPECT_EQ(got, n);
  EXPECT_EQ(port.wait(), 0);
  EXPECT_EQ(testing::ReadAll(home / ".brellox/logs/companion.log").find("failed"),
            std::string::npos);
}

}  // namespace
}  // namespace brellox
