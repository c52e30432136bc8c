#pragma once

// The priority of a port's worker thread: one step above normal while it waits for port
// events, so that a received byte reaches the main thread without delay; below normal
// from the stop on, as the close is no hurry. Best effort: a thread may lack the right to
// raise its priority. Each called on the worker thread, once, in this order. Per platform.

namespace zandrel {

void RaiseWorkerPriority();
void LowerWorkerPriority();

}  // namespace zandrel
