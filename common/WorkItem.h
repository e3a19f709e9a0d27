#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Ref.h"

// Work run on the application pool's IO queue under an operation id (op id):
// while an item runs, its op id is the log-context entry "opID" and the
// request-context value "operationID", and its run time is recorded under
// "ActivationStats/ScheduledWorkItem/Item='<name>'/TotalTime".
using WorkItemFunctor = std::function<void()>;

// The op id is the current operation's op id and "-" (inside one only), the
// name or "SWI", "-" and a process-unique hexadecimal number. The name is not
// copied: it must outlive the item.
void ScheduleWorkItemWithOpId(const char* name, const WorkItemFunctor& functor, bool propagate);
void ScheduleNamedWorkItem(const char* name, const WorkItemFunctor& functor);
void ScheduleWorkItem(const WorkItemFunctor& functor);
// Runs the functor once after delayMicros under the current operation's op id;
// timer receives the handle that can cancel it (dropping the handle does not).
void ScheduleTimedWorkItem(const WorkItemFunctor& functor, uint64_t delayMicros,
                           Lattix::Ref<Lattix::System::ScheduledItem>& timer, bool propagate);
void ScheduleWorkItemForOpId(const std::string& opId, const WorkItemFunctor& functor);

// The body of every item. ManagedObjectNotFound is logged and ignored; with
// propagate false so is every other framework exception.
void InvokeWorkItem(const std::string& opId, const char* name, const WorkItemFunctor& functor, bool propagate);
// Runs the functor under the op id (none when empty) and the item's statistics.
void InvokeWithOpId(const std::string& opId, const char* name, const WorkItemFunctor& functor);

// True while the application is initialised and its thread pool is not shutting down.
bool IsAppThreadPoolRunning();
