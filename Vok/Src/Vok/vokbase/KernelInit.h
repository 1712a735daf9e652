#pragma once
// The kernel's process-wide start and end: KernelInit, called first by the
// program's entry, and KernelShutdown, called last.
#include "vokbase/IListNode.h"

#include <cstdint>

namespace Vok {

class LogTask;
class PString;

// Steps, in this order:
//  1. records the calling thread as the main thread;
//  2. creates the pooled-string cache when it does not exist;
//  3. assigns the static name table;
//  4. creates the task manager (its OS object null, its lists empty). A
//     manager that is already there (KernelInit called again without
//     KernelShutdown) is replaced: the new one takes over its tasks and run
//     list, so that no task is left pointing into a freed list;
//  5. creates the log task "Log" (an earlier log task is deleted);
//  6. when it does not exist yet, creates the kernel's list object (three
//     empty intrusive lists and the words 1 and 0).
// A failed allocation leaves the corresponding pointer null.
void KernelInit();

// In this order: destroys the kernel's list object (every item unlinked
// first), deletes the log task, deletes the task manager (every task still in
// its run list is unlinked and deleted). Any exception raised on the way ends
// it silently.
void KernelShutdown();

// The log task made by KernelInit (null before it or after KernelShutdown).
LogTask *GetLogTask();

// The kernel's list object; nothing in the system uses its lists.
struct KernelLists {
    IList lists[3];
    int32_t first = 1;
    int32_t second = 0;
};
KernelLists *GetKernelLists();

// The static name table, assigned by KernelInit, in this order: "OnMinZoom",
// "OnMaxZoom", "OnMinPitch", "OnMaxPitch", "OnMinYaw", "OnMaxYaw",
// "OnMinRoll", "OnMaxRoll", "OnMinTargetPitch", "OnMaxTargetPitch",
// "OnMinTargetYaw", "OnMaxTargetYaw", "undefined", "default", "MCP", "NULL",
// "BaseLandscape", "Sky", "Main_void", "UserInterface" and "". The names are
// released by the process's exit destructors.
inline constexpr int kStaticNameCount = 21;
// The name at index (a null PString for an index outside 0..20, or before
// KernelInit).
const PString &StaticName(int index);

} // namespace Vok
