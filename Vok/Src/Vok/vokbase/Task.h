#pragma once
// Tasks: named objects that an engine loop initialises with the OS object,
// updates and finishes, and the task manager that keeps them.
//
// Every task registers itself with the task manager when it is made (it is
// appended to the manager's two task lists) and unregisters when it is
// destroyed. A task may also be in the manager's run list, an intrusive list
// through the task's IListNode links.
//
// Tasks are made, run and destroyed on the main thread; the lists are not
// locked.
#include "vokbase/IListNode.h"
#include "vokbase/PString.h"

#include <cstdint>
#include <vector>

namespace Vok {

class OS;

class Task : public IListNode {
public:
    // Values of Update other than 0 are the engine loop's own.
    using UpdateCode = int;

    // flags bits
    static constexpr uint8_t kFlagGiven = 1u << 0;     // the flag given at construction
    static constexpr uint8_t kFlagInRunList = 1u << 1; // the task is in the run list
    static constexpr uint8_t kFlagInitDone = 1u << 2;  // Init has run

    // Zeroes the links, stores the name, the priority and the start time
    // (Time::GetSeconds() - 1.0), sets flag bit 0 from flag, appends the task
    // to both task lists of the manager and sets the manager's flag bit 1.
    // Without a task manager (KernelInit has not run) the task is not
    // registered anywhere.
    Task(bool flag, const PString &name, float priority);
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    // Removes the task from both task lists of the manager and, when it is in
    // the run list, unlinks it, lowers the run-list count and clears bit 1;
    // then releases the name.
    virtual ~Task();

    virtual const PString &GetName() const;
    // Sets flag bit 2; true.
    virtual bool Init(OS *os);
    // Does nothing.
    virtual void Done();
    // 0.
    virtual UpdateCode Update();

    double GetStartTime() const { return startTime_; }
    float GetPriority() const { return priority_; }
    uint8_t GetFlags() const { return flags_; }

protected:
    PString name_;
    double startTime_;
    float priority_;
    uint8_t flags_;

private:
    friend class TaskManager;
};

// The log task, "Log": its Init starts the log with the OS object's options.
class LogTask : public Task {
public:
    LogTask();
    // Log::Init with the options of os (none when os is null), sets flag
    // bit 2, true.
    bool Init(OS *os) override;
};

// The task manager, one per process (made by KernelInit).
class TaskManager {
public:
    // manager flags bits
    static constexpr uint8_t kFlagTaskAdded = 1u << 1; // set whenever a task is added

    // The process's manager, or null before KernelInit / after KernelShutdown.
    static TaskManager *Get();

    TaskManager() = default;
    TaskManager(const TaskManager &) = delete;
    TaskManager &operator=(const TaskManager &) = delete;
    // Every task still in the run list is unlinked and deleted through its
    // virtual destructor, then both task lists are freed.
    ~TaskManager();

    // The OS object: null until the program sets it.
    OS *GetOS() const { return os_; }
    void SetOS(OS *os) { os_ = os; }

    // Links a registered task at the end of the run list and sets its flag
    // bit 1; nothing when it is already there.
    void AddToRunList(Task *task);
    // Unlinks a task from the run list and clears its bit 1; nothing when it
    // is not there.
    void RemoveFromRunList(Task *task);
    Task *FirstInRunList() const { return static_cast<Task *>(runList_.First()); }
    int32_t RunListCount() const { return runList_.Count(); }

    // The two task lists (0 or 1), in order of registration.
    const std::vector<Task *> &TaskList(int which) const { return which == 0 ? tasks_[0] : tasks_[1]; }
    uint8_t GetFlags() const { return flags_; }

private:
    friend class Task;
    friend void KernelInit();
    void Register(Task *task);
    void Unregister(Task *task);
    // Moves every task, the run list with it, from other to this manager.
    void TakeTasksFrom(TaskManager &other);

    OS *os_ = nullptr;
    std::vector<Task *> tasks_[2];
    IList runList_;
    uint8_t flags_ = 0;
};

} // namespace Vok
