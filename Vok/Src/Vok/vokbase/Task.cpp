/*
 * Keeps the process's tasks in one manager. Each Task adds itself to both task vectors of the
 * manager reached through g_taskManager when it is built, and removes itself when destroyed. A
 * task may also be linked into the manager's intrusive run list. The kFlagInRunList bit in the
 * task mirrors run-list membership, so adding or removing twice does nothing, and each path that
 * links or unlinks a node keeps the bit in step. The manager's destructor deletes only the tasks
 * still in its run list.
 */
#include "vokbase/Task.h"

#include "vokbase/Log.h"
#include "vokbase/OS.h"
#include "vokbase/Sync.h"

#include <algorithm>

namespace Vok {

// The process's task manager; set by KernelInit.
TaskManager *g_taskManager = nullptr;

// ---- Task ----

Task::Task(bool flag, const PString &name, float priority)
    : name_(name), startTime_(Time::GetSeconds() - 1.0), priority_(priority), flags_(flag ? kFlagGiven : 0) {
    prev = next = nullptr;
    // Without a manager the task is kept in no list.
    if (TaskManager *manager = TaskManager::Get()) manager->Register(this);
}

Task::~Task() {
    if (TaskManager *manager = TaskManager::Get()) {
        manager->Unregister(this);
        if (flags_ & kFlagInRunList) manager->RemoveFromRunList(this);
    }
    flags_ &= uint8_t(~kFlagInRunList);
}

const PString &Task::GetName() const { return name_; }

bool Task::Init(OS *) {
    flags_ |= kFlagInitDone;
    return true;
}

void Task::Done() {}

Task::UpdateCode Task::Update() { return 0; }

// ---- LogTask ----

LogTask::LogTask() : Task(false, PString("Log"), 0.0f) {}

bool LogTask::Init(OS *os) {
    Log::Init(os ? os->GetOptions() : nullptr);
    flags_ |= kFlagInitDone;
    return true;
}

// ---- TaskManager ----

TaskManager *TaskManager::Get() { return g_taskManager; }

TaskManager::~TaskManager() {
    while (IListNode *node = runList_.First()) {
        Task *task = static_cast<Task *>(node);
        runList_.Remove(node);
        // Cleared before delete, so the task's destructor does not unlink the node a second time;
        // its Unregister still removes it from both vectors.
        task->flags_ &= uint8_t(~Task::kFlagInRunList);
        delete task;
    }
    tasks_[0].clear();
    tasks_[1].clear();
}

void TaskManager::Register(Task *task) {
    // Duplicates are not checked; Unregister removes one entry per list.
    tasks_[0].push_back(task);
    tasks_[1].push_back(task);
    flags_ |= kFlagTaskAdded;
}

void TaskManager::Unregister(Task *task) {
    for (auto &list : tasks_) {
        auto it = std::find(list.begin(), list.end(), task);
        if (it != list.end()) list.erase(it);
    }
}

void TaskManager::AddToRunList(Task *task) {
    if (!task || (task->flags_ & Task::kFlagInRunList)) return;
    runList_.AddTail(task);
    task->flags_ |= Task::kFlagInRunList;
}

void TaskManager::RemoveFromRunList(Task *task) {
    if (!task || !(task->flags_ & Task::kFlagInRunList)) return;
    runList_.Remove(task);
    task->flags_ &= uint8_t(~Task::kFlagInRunList);
}

void TaskManager::TakeTasksFrom(TaskManager &other) {
    for (int i = 0; i < 2; ++i) {
        tasks_[i].insert(tasks_[i].end(), other.tasks_[i].begin(), other.tasks_[i].end());
        other.tasks_[i].clear();
    }
    // Nodes move in order to this run list and keep their run-list bit, since they stay linked in
    // a run list.
    while (IListNode *node = other.runList_.First()) {
        other.runList_.Remove(node);
        runList_.AddTail(node);
    }
    if (!tasks_[0].empty()) flags_ |= kFlagTaskAdded;
}

} // namespace Vok
