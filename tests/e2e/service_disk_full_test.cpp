// lumora-server on a small volume of its own (a 16 MiB tmpfs in this test's
// mount namespace) that another file fills to the last byte: the dashboard's
// login still stores its session through the disk reserve, uploads wait for
// the floor, and both come back once the space is freed; a burst of
// uploads near the floor stops at it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "buildings_data.h"
#include "rules/password_hash.h"
#include "server_process.h"
#include "service_testkit.h"
#include "test_paths.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

constexpr std::uint64_t MIB = 1024 * 1024;

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::uint64_t free_bytes(const std::string& dir) {
  struct statvfs v {};
  statvfs(dir.c_str(), &v);
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

// Whether `path` is `bytes` long with every block allocated.
bool reserve_stands(const std::string& path, std::uint64_t bytes) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bytes &&
         static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes;
}

// Appends to `path` until the volume holds no byte more, or until
// `leave` bytes are left; returns the bytes written.
std::uint64_t fill(const std::string& path, const std::string& dir, std::uint64_t leave = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 0;
  const std::vector<char> junk(MIB, 'x');
  std::uint64_t written = 0;
  for (std::size_t chunk = MIB; chunk >= 1; chunk /= 2) {
    for (;;) {
      const std::uint64_t now_free = free_bytes(dir);
      if (now_free <= leave || now_free - leave < chunk) break;
      const ssize_t w = ::write(fd, junk.data(), chunk);
      if (w <= 0) break;
      written += static_cast<std::uint64_t>(w);
    }
    if (leave > 0) continue;
    while (::write(fd, junk.data(), chunk) > 0) written += chunk;  // to the last byte
  }
  ::fsync(fd);
  ::close(fd);
  return written;
}

TEST(ServerDiskFull, ALoginGoesOnThroughTheReserveAndUploadsWaitForTheFloor) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the test's own small volume needs root";
  // A mount namespace of this thread's own (the server, its child, inherits
  // it): the volume is seen by nobody else and goes with the process.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  TempDir d;  // the password, the secret and the log stay on the real disk
  const std::string vol = d.file("volume");
  ASSERT_EQ(mkdir(vol.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{vol};

  const std::string password = "disk full password";
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw) << service::hash_password(password, service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  const std::string log = d.file("server.log");
  const std::string reserve = vol + "/lumora.db.reserve";
  constexpr std::uint64_t RESERVE = 2 * MIB;
  constexpr std::uint64_t FLOOR = 16 * MIB / 20;  // 5 % of the volume
  ServerProcess server({"--listen",
                        "127.0.0.1",
                        "--port",
                        "0",
                        "--no-ndt7",
                        "--database",
                        "sqlite:" + vol + "/lumora.db",
                        "--secret-file",
                        write_secret(d),
                        "--tls-cert",
                        std::string(LUMORA_TEST_PKI) + "/server.pem",
                        "--tls-key",
                        std::string(LUMORA_TEST_PKI) + "/server.key",
                        "--rate-limit",
                        "0",
                        "--daily-uploads",
                        "0",
                        "--dashboard-password-file",
                        pw,
                        "--disk-reserve-mb",
                        "2"},
                       log);
  server.stop_signal = SIGTERM;  // a clean stop, as the store closes its files
  ASSERT_GT(server.port, 0);
  EXPECT_TRUE(reserve_stands(reserve, RESERVE)) << "no reserve made at start";
  ASSERT_EQ(send(server.port, upload(plain_upload_body("before"))).status, 200);

  auto login = [&] {
    Request r;
    r.method = "POST";
    r.target = "/dashboard/login";
    r.content_type = "application/x-www-form-urlencoded";
    r.body = "password=disk+full+password";
    r.headers = {{"Origin", "https://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}};
    return send(server.port, r);
  };
  auto signed_in = [&](const std::string& set_cookie) {
    Request r;
    r.target = "/dashboard/api/me";
    r.headers = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
    return send(server.port, r).status;
  };

  // Another file takes the volume to its last byte.
  const std::string filler = vol + "/filler";
  ASSERT_GT(fill(filler, vol), 0u);
  ASSERT_EQ(free_bytes(vol), 0u);
  // Logins store their sessions; the first write that meets the full disk
  // gives the reserve back.
  for (int i = 0; i < 3; ++i) {
    const Reply in = login();
    ASSERT_EQ(in.status, 303) << in.body << "\n" << read_file(log);
    EXPECT_EQ(in.headers.at("Location"), "/dashboard/");
    EXPECT_EQ(signed_in(in.headers.at("Set-Cookie")), 200) << "the session was not stored";
  }
  // Uploads stay refused: the freed reserve is not theirs.
  const Reply refused = send(server.port, upload(plain_upload_body("while full")));
  EXPECT_EQ(refused.status, 507) << refused.body;
  const std::string message = nlohmann::json::parse(refused.body).value("message", "");
  EXPECT_EQ(message.rfind("disk: the service's disk is nearly full (", 0), 0u) << message;
  EXPECT_NE(message.find(" kept free); uploads are paused"), std::string::npos) << message;
  // The reserve was what the logins wrote into, and the floor now keeps its
  // room free too (819 KiB and 2 MiB).
  EXPECT_FALSE(reserve_stands(reserve, RESERVE));
  EXPECT_NE(read_file(log).find("was given back"), std::string::npos) << read_file(log);
  EXPECT_NE(message.find(" MiB free, 2.7 MiB kept free)"), std::string::npos) << message;

  // Space freed: uploads are taken again, and the reserve is made again.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  int status = 0;
  for (int i = 0; i < 60 && status != 200; ++i) {
    status = send(server.port, upload(plain_upload_body("after " + std::to_string(i)))).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  for (int i = 0; i < 100 && !reserve_stands(reserve, RESERVE); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(reserve_stands(reserve, RESERVE)) << read_file(log);

  // A burst of uploads with 1 MiB left above the floor: the writer counts
  // each batch against the floor, so the burst stops at it.
  ASSERT_GT(fill(filler, vol, FLOOR + MIB), 0u);
  std::atomic<int> ok{0}, floor_refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int st =
            send(server.port, upload(plain_upload_body("burst " + std::to_string(t) + "-" + std::to_string(i)))).status;
        (st == 200 ? ok : st == 507 ? floor_refused : other)++;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(floor_refused.load(), 0);
  EXPECT_EQ(other.load(), 0);
  std::printf("burst: %d stored, %d refused at the floor; %llu KiB free, the floor %llu KiB\n", ok.load(),
              floor_refused.load(), static_cast<unsigned long long>(free_bytes(vol) / 1024),
              static_cast<unsigned long long>(FLOOR / 1024));
  EXPECT_GE(free_bytes(vol), FLOOR) << "uploads went past the floor";
}

}  // namespace
}  // namespace lumora
