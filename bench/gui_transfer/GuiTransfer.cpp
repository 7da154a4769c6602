// Sending through the main view models: two MainWindowViewModels in two processes (the production
// connection ports, settings record and session store over the core; the development server on loopback),
// the receiver hosting and the sender joining with the host's code. The sender stages one large file and
// presses Send, then a folder of small files and presses Send again (one session, one batch after the
// other); the receiver accepts each offer in its dialog view model as soon as the dialog allows it. In the
// same run the same data goes through the core alone (bench_transfer's loopback path, TransferCore.h).
//
// Each process runs a timer on its UI thread every 5 ms that records its lateness: the longest is the UI's
// longest stall during each transfer (the sender's from staging to the outcome; the receiver's from the end
// of the previous batch, through the offer and its dialog, to the outcome).
//
// Prints, per run: MB/s and files/s of both paths with the load average before each, the stalls of each
// side and each process's peak resident memory. Ends with
//   gui_transfer big_ratio=<n> small_ratio=<n> ui_stall_ms=<n> peak_rss_MiB=<n>
// (ratios: median over the runs of view models ÷ core; stall and memory: the worst side of any run).
//
//   bench_gui_transfer [runs]
//
// Environment: TALLOWICK_BENCH_BIG_MIB (default 2048), TALLOWICK_BENCH_SMALL_FILES (default 20000),
// TALLOWICK_BENCH_DIR (default /tmp; a new folder below it, removed at the end), TALLOWICK_BENCH_CORE_THREADS
// (default 1, as the program and the core path), TALLOWICK_BENCH_LOG=information (default: warnings only, as the core path),
// TALLOWICK_BENCH_LOG_DIR: the sides' logs of each run are kept there (each stall of 20 ms or more is logged).
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/Log.h"
#include "TransferCore.h"
#include "ViewModelSide.h"
#include "ViewModels/FileOfferDialogViewModel.h"
#include "ViewModels/MainWindowViewModel.h"
#include "support/ChildProcess.h"
#include "support/DevServerFixture.h"

using namespace Merrowgate;
using namespace Merrowgate::Gui;
using namespace Bench;
using namespace std::chrono_literals;
namespace CoreTesting = Merrowgate::Testing;

namespace {

// ---- one side, in its own process -------------------------------------------------------------------

// A timer on the UI thread: how late each tick comes is how long the thread was busy with something else.
class StallMeter {
public:
    static constexpr std::chrono::milliseconds Interval{5};
    // Stalls from this long on are logged as they end.
    static constexpr double ReportFrom = 20;

    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(Interval);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        last_ = Clock::now();
        timer_.start();
    }
    void Begin() {
        worst_ = 0;
        last_ = Clock::now();
        begun_ = last_;
        measuring_ = true;
    }
    // The longest lateness since Begin, in milliseconds (the stall that is still running counts too).
    double End() {
        Tick();
        measuring_ = false;
        return worst_;
    }
    // When the longest stall ended, in seconds after Begin.
    double WorstAt() const { return worstAt_; }

private:
    void Tick() {
        const auto now = Clock::now();
        const double late = std::chrono::duration<double, std::milli>(now - last_ - Interval).count();
        if (measuring_ && late > worst_) {
            worst_ = late;
            worstAt_ = Seconds(now - begun_);
        }
        // In the side's log, between the lines of what the view model was doing.
        if (late >= ReportFrom) Log::Warning("[Bench] The UI thread stalled for {Milliseconds} ms", static_cast<int>(late));
        last_ = now;
    }

    QTimer timer_;
    Clock::time_point last_;
    Clock::time_point begun_;
    double worst_ = 0;
    double worstAt_ = 0;
    bool measuring_ = false;
};

// Runs the UI thread's event loop until the condition holds (checked every 2 ms) or the time is up.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(2ms);
    const auto end = Clock::now() + deadline;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition() || Clock::now() > end) loop.quit();
    });
    poll.start();
    loop.exec();
    return condition();
}

std::string Argument(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

std::unique_ptr<ViewModelSide> MakeSide(const fs::path& work, const std::string& name) {
    // The settings record and the session store live in the side's own data folder; the receive folder is
    // stored before the view model reads the settings.
    const fs::path data = work / (name + "-data");
    fs::create_directories(data);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    DataStoreSettings settings;
    AppConfig config = settings.Load();
    config.ReceiverPath = (work / "vm-save").string();
    settings.Save(config);
    ViewModelSideOptions options;
    options.CoreThreadCount = static_cast<int>(EnvInt("TALLOWICK_BENCH_CORE_THREADS", 1));
    options.ProductionStores = true;
    return std::make_unique<ViewModelSide>(options);
}

bool InRoom(AppState state) {
    return state == AppState::InRoom_Idle || state == AppState::InRoom_Gathering || state == AppState::InRoom_Negotiating ||
           state == AppState::InRoom_Transferring || state == AppState::InRoom_Paused;
}

void Report(const std::map<std::string, double>& values) {
    std::string line = "report";
    for (const auto& [key, value] : values) line += fmt::format(" {}={:.3f}", key, value);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The host: makes the room, prints its code, accepts each offer in the dialog, reports, and stays until the
// sender has left.
int RunReceiver(int argc, char** argv) {
    const fs::path work = Argument(argc, argv, "--work");
    auto side = MakeSide(work, "receiver");
    auto& vm = *side->vm;
    side->h.ui->holdModals = true; // the dialog stays open until it is decided here
    StallMeter meter;
    std::map<std::string, double> report;
    report["ok"] = 0;

    vm.CreateRoomCommand()->Execute();
    if (!WaitFor([&] { return vm.State() == AppState::WaitingForConnection && !vm.RoomCode().isEmpty(); }, 30s)) {
        std::fprintf(stderr, "receiver: no room\n");
        return 2;
    }
    std::printf("room %s\n", vm.RoomCode().toStdString().c_str());
    std::fflush(stdout);
    if (!WaitFor([&] { return vm.State() == AppState::InRoom_Idle; }, 60s)) {
        std::fprintf(stderr, "receiver: the sender did not join\n");
        return 2;
    }

    bool ok = true;
    QString previousOutput;
    for (const char* batch : {"big", "small"}) {
        const std::size_t index = batch == std::string("big") ? 0 : 1;
        meter.Begin(); // the offer's arrival and its dialog are the receiver's part of the batch
        if (!WaitFor([&] { return side->h.ui->modalViewModels.size() > index; }, 600s)) {
            std::fprintf(stderr, "receiver: no offer for the %s batch\n", batch);
            ok = false;
            break;
        }
        auto* dialog = qobject_cast<FileOfferDialogViewModel*>(side->h.ui->modalViewModels[index]);
        if (!dialog || !WaitFor([&] { return !dialog->IsCalculating() && dialog->CanAccept(); }, 60s)) {
            std::fprintf(stderr, "receiver: the %s offer cannot be accepted\n", batch);
            ok = false;
            break;
        }
        dialog->AcceptCommand()->Execute();
        side->h.ui->openModals[index]->TryComplete(); // the window closes after the decision
        const bool done = WaitFor([&] {
            return vm.State() == AppState::InRoom_Idle && !vm.SuccessMessage().isEmpty() && !vm.ReceivedOutputPath().isEmpty() &&
                   vm.ReceivedOutputPath() != previousOutput;
        }, 1800s);
        report[std::string("stall_") + batch + "_ms"] = meter.End();
        report[std::string("stall_") + batch + "_at_s"] = meter.WorstAt();
        report[std::string("rss_") + batch + "_MiB"] = PeakRssMiB();
        previousOutput = vm.ReceivedOutputPath();
        if (!done || !vm.SuccessMessage().startsWith(QStringLiteral("Transfer completed successfully."))) {
            std::fprintf(stderr, "receiver: the %s batch did not complete: %s\n", batch, vm.SuccessMessage().toStdString().c_str());
            ok = false;
            break;
        }
    }
    report["ok"] = ok ? 1 : 0;
    Report(report);
    // The sender ends the session once it has its own outcome (leaving first could cut it off).
    WaitFor([&] { return !InRoom(vm.State()); }, 60s);
    side.reset();
    return ok ? 0 : 1;
}

// The joiner: joins with the code, sends the large file, then the folder of small files, reports, and
// leaves the room once the receiver has reported.
int RunSender(int argc, char** argv) {
    const fs::path work = Argument(argc, argv, "--work");
    const QString room = QString::fromStdString(Argument(argc, argv, "--room"));
    const std::map<std::string, fs::path> batches = {{"big", Argument(argc, argv, "--big")}, {"small", Argument(argc, argv, "--small")}};
    auto side = MakeSide(work, "sender");
    auto& vm = *side->vm;
    StallMeter meter;
    std::map<std::string, double> report;

    vm.SetRoomCode(room);
    vm.JoinRoomCommand()->Execute();
    if (!WaitFor([&] { return vm.State() == AppState::InRoom_Idle; }, 60s)) {
        std::fprintf(stderr, "sender: could not join\n");
        return 2;
    }
    bool ok = true;
    for (const char* batch : {"big", "small"}) {
        meter.Begin();
        vm.ClearStagedItemsCommand()->Execute();
        vm.AddStagedItems({QString::fromStdString(batches.at(batch).string())});
        if (!vm.CanSend()) {
            std::fprintf(stderr, "sender: Send is not possible for the %s batch\n", batch);
            ok = false;
            break;
        }
        const auto start = Clock::now();
        vm.SendFilesCommand()->Execute();
        const bool done = WaitFor([&] { return !vm.SendFilesCommand()->IsRunning(); }, 1800s);
        report[std::string(batch) + "_s"] = Seconds(Clock::now() - start);
        report[std::string("stall_") + batch + "_ms"] = meter.End();
        report[std::string("stall_") + batch + "_at_s"] = meter.WorstAt();
        report[std::string("rss_") + batch + "_MiB"] = PeakRssMiB();
        if (!done || !vm.SuccessMessage().startsWith(QStringLiteral("Transfer completed successfully."))) {
            std::fprintf(stderr, "sender: the %s batch did not complete: %s\n", batch, vm.SuccessMessage().toStdString().c_str());
            ok = false;
            break;
        }
    }
    report["ok"] = ok ? 1 : 0;
    Report(report);
    // Leaving the moment the own outcome is in could cut the receiver's bookkeeping short: the first process
    // says when the receiver has reported.
    WaitFor([&] { return fs::exists(work / "receiver-reported"); }, 120s);
    vm.BackToLobbyCommand()->Execute();
    WaitFor([&] { return !vm.BackToLobbyCommand()->IsRunning(); }, 20s);
    side.reset();
    return ok ? 0 : 1;
}

int RunSide(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    const std::string side = Argument(argc, argv, "--side");
    return side == "receive" ? RunReceiver(argc, argv) : RunSender(argc, argv);
}

// ---- the run, in the first process ------------------------------------------------------------------

std::map<std::string, double> ParseReport(const std::optional<std::string>& line) {
    std::map<std::string, double> values;
    if (!line || line->rfind("report", 0) != 0) return values;
    std::istringstream in(line->substr(6));
    std::string pair;
    while (in >> pair) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos) values[pair.substr(0, equals)] = std::atof(pair.c_str() + equals + 1);
    }
    return values;
}

// The first line of /proc/loadavg: the 1, 5 and 15 minute load averages.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    return fmt::format("{:.1f} {:.1f} {:.1f}", one, five, fifteen);
}

std::string Tail(const fs::path& file, std::size_t bytes = 2000) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

struct ViewModelResult {
    std::map<std::string, double> Sender;
    std::map<std::string, double> Receiver;
    bool Ok = false;
};

// The first line of the side's output that starts with the tag (other lines are passed over), or nothing.
std::optional<std::string> ReadTagged(CoreTesting::ChildProcess& side, const std::string& tag, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        auto line = side.ReadLine(std::max(left, std::chrono::milliseconds(1)));
        if (!line) return std::nullopt;
        if (line->rfind(tag, 0) == 0) return line;
    }
    return std::nullopt;
}

// Waits for the side to end on its own (its output closes), at most the time given.
void WaitForEnd(CoreTesting::ChildProcess& side, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end && side.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
    }
}

ViewModelResult RunViewModels(const std::string& self, const CoreTesting::DevServerProcess& server, const fs::path& work,
                              const fs::path& big, const fs::path& small) {
    ViewModelResult result;
    fs::remove_all(work / "receiver-data");
    fs::remove_all(work / "sender-data");
    fs::remove(work / "receiver-reported");
    fs::create_directories(work / "vm-save");
    setenv("TALLOWICK_SIGNALING_URL", server.WebSocketBase().c_str(), 1);
    setenv("TALLOWICK_STUN_SERVER", "", 1);
    CoreTesting::ChildProcess receiver(self, {"--side", "receive", "--work", work.string()}, work / "receiver.log");
    const auto room = ReadTagged(receiver, "room ", 60s);
    if (!room) {
        std::printf("view models: no room [receiver log: %s]\n", Tail(work / "receiver.log").c_str());
        return result;
    }
    CoreTesting::ChildProcess sender(self,
                                     {"--side", "send", "--work", work.string(), "--room", room->substr(5), "--big",
                                      big.string(), "--small", small.string()},
                                     work / "sender.log");
    result.Sender = ParseReport(ReadTagged(sender, "report", 3600s));
    result.Receiver = ParseReport(ReadTagged(receiver, "report", 120s));
    std::ofstream(work / "receiver-reported").put('\n');
    // Both end on their own once the sender has left the room (then the output closes).
    WaitForEnd(receiver, 30s);
    WaitForEnd(sender, 30s);
    receiver.Stop();
    sender.Stop();
    if (const char* keep = std::getenv("TALLOWICK_BENCH_LOG_DIR"); keep && *keep) {
        static int kept = 0;
        ++kept;
        fs::create_directories(keep);
        for (const char* side : {"sender", "receiver"})
            fs::copy_file(work / (std::string(side) + ".log"), fs::path(keep) / fmt::format("{}-{}.log", side, kept),
                          fs::copy_options::overwrite_existing);
    }
    result.Ok = result.Sender["ok"] == 1 && result.Receiver["ok"] == 1;
    if (!result.Ok) {
        std::printf("view models: failed [sender log: %s]\n[receiver log: %s]\n", Tail(work / "sender.log").c_str(),
                    Tail(work / "receiver.log").c_str());
    }
    return result;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const char* log = std::getenv("TALLOWICK_BENCH_LOG");
    if (!(log && std::string(log) == "information")) Log::SetMinimumLevel(Log::Level::Warning);
    if (!Argument(argc, argv, "--side").empty()) return RunSide(argc, argv);

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const auto data = PrepareBenchData("tallowick-gui-bench");
    if (!data) return 1;
    const fs::path& work = data->Work;
    const fs::path& big = data->Big;
    const fs::path& small = data->Small;
    const std::int64_t bigBytes = data->BigBytes;
    const std::int64_t smallCount = data->SmallCount;
    const std::int64_t smallBytes = data->SmallBytes;
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    std::vector<double> bigRatios, smallRatios;
    double worstStall = 0, worstRss = 0;
    bool allOk = true;
    std::unique_ptr<CoreTesting::DevServerProcess> server;
    for (int run = 1; run <= runs; ++run) {
        // The core alone first: it forks its two sides, which is sound only while this process has no thread.
        std::printf("-- run %d: core (load %s)\n", run, LoadAverage().c_str());
        std::fflush(stdout);
        RecycleMemory(work, bigBytes + smallBytes);
        const auto host = [] { return true; };
        const auto core = RunPeersInChild(Path{"loopback", IpAddress::LoopbackV4(), host, host, ""}, big, small,
                                          work / "core-big", work / "core-small");
        const bool coreOk = core.Ok && core.Sender.BigStatus == static_cast<int>(Transfer::FileTransferStatus::Completed) &&
                            core.Sender.SmallStatus == static_cast<int>(Transfer::FileTransferStatus::Completed) &&
                            Summarise(work / "core-big" / "big.bin").Bytes == bigBytes &&
                            Summarise(work / "core-small" / "small").Files == smallCount;
        fs::remove_all(work / "core-big");
        fs::remove_all(work / "core-small");
        const double coreMBps = core.Sender.BigSeconds > 0 ? static_cast<double>(bigBytes) / 1e6 / core.Sender.BigSeconds : 0;
        const double coreFps = core.Sender.SmallSeconds > 0 ? static_cast<double>(smallCount) / core.Sender.SmallSeconds : 0;
        std::printf("core: big %.2f s (%.0f MB/s), small %.2f s (%.0f files/s); peak RSS MiB sender %.0f, receiver %.0f%s\n",
                    core.Sender.BigSeconds, coreMBps, core.Sender.SmallSeconds, coreFps, core.Sender.RssAfterSmall,
                    core.ReceiverRssAfterSmall, coreOk ? "" : "  [FAILED: outcome or copies differ]");

        if (!server) server = std::make_unique<CoreTesting::DevServerProcess>();
        std::printf("-- run %d: view models (load %s)\n", run, LoadAverage().c_str());
        std::fflush(stdout);
        RecycleMemory(work, bigBytes + smallBytes);
        const auto vm = RunViewModels(self, *server, work, big, small);
        const bool vmOk = vm.Ok && Summarise(work / "vm-save" / "big.bin").Bytes == bigBytes &&
                          Summarise(work / "vm-save" / "small").Files == smallCount &&
                          Summarise(work / "vm-save" / "small").Bytes == smallBytes;
        fs::remove_all(work / "vm-save");
        auto s = vm.Sender;
        auto r = vm.Receiver;
        const double vmMBps = s["big_s"] > 0 ? static_cast<double>(bigBytes) / 1e6 / s["big_s"] : 0;
        const double vmFps = s["small_s"] > 0 ? static_cast<double>(smallCount) / s["small_s"] : 0;
        std::printf("view models: big %.2f s (%.0f MB/s), small %.2f s (%.0f files/s)%s\n", s["big_s"], vmMBps, s["small_s"], vmFps,
                    vmOk ? "" : "  [FAILED: outcome or copies differ]");
        std::printf("UI stalls ms: sender big %.1f (at %.1f s), small %.1f (at %.1f s); receiver big %.1f (at %.1f s), small %.1f "
                    "(at %.1f s)\n",
                    s["stall_big_ms"], s["stall_big_at_s"], s["stall_small_ms"], s["stall_small_at_s"], r["stall_big_ms"],
                    r["stall_big_at_s"], r["stall_small_ms"], r["stall_small_at_s"]);
        std::printf("peak RSS MiB: sender %.0f after big, %.0f after small; receiver %.0f after big, %.0f after small\n",
                    s["rss_big_MiB"], s["rss_small_MiB"], r["rss_big_MiB"], r["rss_small_MiB"]);
        const double bigRatio = coreMBps > 0 ? vmMBps / coreMBps : 0;
        const double smallRatio = coreFps > 0 ? vmFps / coreFps : 0;
        std::printf("run %d: big_ratio=%.3f small_ratio=%.3f (load %s)\n", run, bigRatio, smallRatio, LoadAverage().c_str());
        std::fflush(stdout);
        allOk = allOk && coreOk && vmOk;
        bigRatios.push_back(bigRatio);
        smallRatios.push_back(smallRatio);
        worstStall = std::max({worstStall, s["stall_big_ms"], s["stall_small_ms"], r["stall_big_ms"], r["stall_small_ms"]});
        worstRss = std::max({worstRss, s["rss_small_MiB"], r["rss_small_MiB"], s["rss_big_MiB"], r["rss_big_MiB"]});
    }
    server.reset();
    fs::remove_all(work);
    std::printf("gui_transfer big_ratio=%.2f small_ratio=%.2f ui_stall_ms=%.0f peak_rss_MiB=%.0f\n", Median(bigRatios),
                Median(smallRatios), worstStall, worstRss);
    return allOk ? 0 : 1;
}
