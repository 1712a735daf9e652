#pragma once
// Long database jobs. A QADTask collects the job's messages (it is a
// results log) and carries a cancel request and progress hooks; a
// QADTaskThread is the job itself, run on a thread of its own or inline on
// the caller's thread. QADTaskRepairDatabase rebuilds the database's
// picture of the asset folders.
#include "kelvaro/support/ResultsLog.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class QADTaskThread;

class QADTask : public ResultsLog {
public:
    QADTask() = default;
    // Asks a running job to stop and waits for it before the log goes.
    ~QADTask() override;

    // Hooks: empty here; a host shows them.
    virtual void SetProgress(float fraction) { (void)fraction; }
    virtual void Started() {}
    virtual void SetTitle(const char *text) { (void)text; }
    virtual void SetStatus(const char *text) { (void)text; }
    virtual void Finished() {}

    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> running{false};

    // Takes the thread (deleted with the task).
    void Attach(QADTaskThread *thread);

private:
    QADTaskThread *thread_ = nullptr;
};

class QADTaskThread {
public:
    QADTaskThread() = default;
    virtual ~QADTaskThread();
    QADTaskThread(const QADTaskThread &) = delete;
    QADTaskThread &operator=(const QADTaskThread &) = delete;

    // Runs the job on the calling thread (the owner's Finished is not
    // called on this road).
    void RunInline(QADTask *owner);
    // Starts the job on a thread of its own; at its end the owner's running
    // flag is cleared and its Finished called.
    bool Start(QADTask *owner);
    // Waits for a started job.
    void Join();
    // False when fewer than 100 MiB are free in the folder's file system or
    // it cannot be asked.
    virtual bool HasDiskSpace(const char *folder);

protected:
    virtual void Run() {}
    QADTask *owner_ = nullptr;

private:
    friend class QADTask;
    std::thread thread_;
    std::mutex runLock_;
    std::atomic<bool> stop_{false};
};

// mode: 0 normal, 1 extended, 2 patcher. A second repair while one runs in
// the process only sets the status "$qadtask_repair_err_duplicate".
class QADTaskRepairDatabase : public QADTaskThread {
public:
    explicit QADTaskRepairDatabase(int32_t mode) : mode_(mode) {}
    int32_t GetMode() const { return mode_; }

protected:
    void Run() override;

private:
    int32_t mode_;
};
