// What viewers receive from a real host over loopback: the headless host
// program runs with the synthetic screen in its own process, one or four
// viewers (this process) receive frames for a fixed window, and the host's CPU
// time over that window is read from /proc. Figures per run:
//   frames_per_s   frame messages per second, summed over the viewers
//   MB_per_s       10^6 bytes per second of frame messages, summed
//   host_cpu_ms_per_frame   host CPU time (all its threads) / frame messages
//   host_cpu_cores          host CPU time / wall time
//   capture_cpu_cores       the capture thread's share of it
//   serving_cpu_ms_per_frame  host CPU without the capture thread / frame messages
//   viewer_cpu_ms_per_frame   this process's CPU time (the viewers) / frame messages
// Set TAVIX_HOST_PROGRAM to use another host binary; SESSION_BENCH_SECONDS
// changes the window (default 3).

#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "transport/quic/endpoint.hpp"
#include "viewer/viewer_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavix;

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double window_seconds() {
  const char* s = std::getenv("SESSION_BENCH_SECONDS");
  return s ? std::atof(s) : 3.0;
}

std::string host_program() {
  const char* s = std::getenv("TAVIX_HOST_PROGRAM");
  return s ? s : TAVIX_HOST_PROGRAM;
}

// CPU seconds (user + system) that a process or one of its threads has used.
double cpu_seconds(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The headless host in a temporary data folder, stopped on destruction.
class HostProcess {
 public:
  HostProcess() {
    dir_ = fs::temp_directory_path() / ("tavix-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string out = (dir_ / "host.out").string();
    const std::string program = host_program();
    const std::string data_dir = dir_.string();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("RD_CAPTURE=") && !v.starts_with("NO_COLOR=")) env.emplace_back(v);
    }
    env.emplace_back("RD_CAPTURE=synthetic");
    env.emplace_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program, "--data-dir", data_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // The announcement: one JSON line {"id":...,"password":...,"port":...}.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(out);
      // Log lines may come before it.
      for (std::string line; port_ == 0 && std::getline(in, line);) {
        if (!line.starts_with("{")) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) {
          port_ = j.value<std::uint16_t>("port", 0);
          password_ = j.value("password", "");
        }
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream cert(dir_ / "rd-host-cert.der", std::ios::binary);
    cert_.assign(std::istreambuf_iterator<char>(cert), std::istreambuf_iterator<char>());
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ready() const { return pid_ > 0 && port_ != 0 && !cert_.empty(); }
  double cpu() const { return cpu_seconds(fs::path("/proc") / std::to_string(pid_) / "stat"); }

  // CPU seconds of every thread of the host, by thread id.
  std::map<std::string, double> thread_cpu() const {
    std::map<std::string, double> cpu;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", ec))
      cpu[task.path().filename().string()] = cpu_seconds(task.path() / "stat");
    return cpu;
  }
  // The capture thread: with no viewer connected, the only thread at work
  // (the synthetic source draws frames without pause).
  std::string find_capture_thread() const {
    auto before = thread_cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto after = thread_cpu();
    std::string busiest;
    double most = -1;
    for (const auto& [tid, seconds] : after) {
      double used = seconds - (before.contains(tid) ? before[tid] : 0.0);
      if (used > most) {
        most = used;
        busiest = tid;
      }
    }
    return busiest;
  }
  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::vector<std::uint8_t>& cert() const { return cert_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string password_;
  std::vector<std::uint8_t> cert_;
};

void BM_Session(benchmark::State& state) {
  const auto viewers = static_cast<std::size_t>(state.range(0));
  HostProcess host;
  if (!host.ready()) {
    state.SkipWithError("the host did not start");
    return;
  }
  asio::io_context io;
  auto ep = transport::make_endpoint(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, {});
  if (!ep) {
    state.SkipWithError("no endpoint");
    return;
  }
  tools::ViewerOptions opts;
  opts.host = {asio::ip::make_address("127.0.0.1"), host.port()};
  opts.password = host.password();
  opts.seconds = window_seconds();

  const std::string capture_tid = host.find_capture_thread();
  std::uint64_t frames = 0, bytes = 0;
  double wall = 0, host_cpu = 0, capture_cpu = 0, viewer_cpu = 0;
  for (auto _ : state) {
    std::vector<std::future<tools::ViewerReport>> runs;
    const double cpu_before = host.cpu();
    const double capture_before = host.thread_cpu()[capture_tid];
    const double viewer_before = own_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < viewers; ++i)
      runs.push_back(asio::co_spawn(io, tools::run_viewer(**ep, opts, host.cert()), asio::use_future));
    // The viewers share one thread, as four viewer programs would share the
    // machine's other core.
    auto all_ready = [&] {
      for (auto& r : runs)
        if (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      return true;
    };
    while (!all_ready()) io.run_one_for(std::chrono::milliseconds(50));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    viewer_cpu += own_cpu_seconds() - viewer_before;
    host_cpu += host.cpu() - cpu_before;
    capture_cpu += host.thread_cpu()[capture_tid] - capture_before;
    wall += elapsed;
    state.SetIterationTime(elapsed);
    for (auto& r : runs) {
      auto report = r.get();
      if (!report.ok()) {
        state.SkipWithError(report.error->c_str());
        return;
      }
      frames += report.frames;
      bytes += report.bytes;
    }
  }
  (*ep)->close();
  io.run_for(std::chrono::milliseconds(200));

  const double seconds = wall;
  state.counters["viewers"] = static_cast<double>(viewers);
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
  state.counters["host_cpu_ms_per_frame"] = frames ? host_cpu * 1e3 / static_cast<double>(frames) : 0.0;
  state.counters["host_cpu_cores"] = host_cpu / seconds;
  state.counters["viewer_cpu_ms_per_frame"] = frames ? viewer_cpu * 1e3 / static_cast<double>(frames) : 0.0;
  // The capture thread draws frames whether or not a session takes them;
  // the rest (sessions, encoder, QUIC) is what serving the viewers cost.
  state.counters["capture_cpu_cores"] = capture_cpu / seconds;
  state.counters["serving_cpu_ms_per_frame"] =
      frames ? (host_cpu - capture_cpu) * 1e3 / static_cast<double>(frames) : 0.0;
}

BENCHMARK(BM_Session)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
