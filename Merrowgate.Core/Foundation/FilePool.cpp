#include "Foundation/FilePool.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Merrowgate {

asio::any_io_executor FilePoolExecutor() {
    // Threads are joined at process exit, after main returns.
    static asio::thread_pool pool(FilePoolThreads);
    return pool.get_executor();
}

namespace Detail {
namespace {

// The file-pool jobs that report to one execution context. Shared with the jobs' entries on the pool, which
// may run after the context is gone (an abandoned job's entry finds nothing to do).
struct FilePoolJobs {
    std::mutex Mutex;
    std::condition_variable Idle;
    std::unordered_map<std::uint64_t, std::shared_ptr<FilePoolJob>> Queued; // by number
    std::uint64_t NextNumber = 0;
    int Running = 0;
    bool Ending = false;
};

// The jobs of the context whose job runs on this thread, if any: a context whose end is reached from inside one
// of its own jobs (the job let go of the context's last owner) does not wait for that job.
thread_local FilePoolJobs* RunningHere = nullptr;

// Ends a context's file-pool jobs with the context. Services shut down newest first, so this one shuts down
// before the scheduler it posts to: the outcomes of the jobs that still run reach a context that is ending but
// not gone, and are destroyed unrun with the rest of its queue.
class FilePoolJobTracker final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit FilePoolJobTracker(asio::execution_context& context)
        : asio::execution_context::service(context), jobs_(std::make_shared<FilePoolJobs>()) {}

    const std::shared_ptr<FilePoolJobs>& Jobs() const noexcept { return jobs_; }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<FilePoolJob>> abandoned;
        std::unique_lock lock(jobs_->Mutex);
        jobs_->Ending = true;
        abandoned.reserve(jobs_->Queued.size());
        for (auto& entry : jobs_->Queued) abandoned.push_back(std::move(entry.second));
        jobs_->Queued.clear();
        lock.unlock();
        for (auto& job : abandoned) job->Abandon();
        abandoned.clear();
        lock.lock();
        const int own = RunningHere == jobs_.get() ? 1 : 0;
        jobs_->Idle.wait(lock, [&] { return jobs_->Running == own; });
    }

    std::shared_ptr<FilePoolJobs> jobs_;
};

asio::execution_context::id FilePoolJobTracker::id;

} // namespace

void SubmitFilePoolJob(asio::execution_context& callerContext, const asio::any_io_executor& queue,
                       std::shared_ptr<FilePoolJob> job) {
    auto jobs = asio::use_service<FilePoolJobTracker>(callerContext).Jobs();
    std::uint64_t number = 0;
    {
        std::unique_lock lock(jobs->Mutex);
        if (jobs->Ending) {
            lock.unlock();
            job->Abandon();
            return;
        }
        number = jobs->NextNumber++;
        jobs->Queued.emplace(number, std::move(job));
    }
    asio::post(queue, [jobs = std::move(jobs), number] {
        std::shared_ptr<FilePoolJob> taken;
        {
            std::lock_guard lock(jobs->Mutex);
            auto entry = jobs->Queued.find(number);
            if (entry == jobs->Queued.end()) return; // abandoned by its ending context
            taken = std::move(entry->second);
            jobs->Queued.erase(entry);
            ++jobs->Running;
        }
        RunningHere = jobs.get();
        taken->Run();
        taken.reset();
        RunningHere = nullptr;
        {
            std::lock_guard lock(jobs->Mutex);
            --jobs->Running;
        }
        jobs->Idle.notify_all();
    });
}

} // namespace Detail
} // namespace Merrowgate
