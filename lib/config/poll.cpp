/*
 * The poll front: forwards to the one registered implementation. Nothing in this product
 * registers one, so without it the calls do nothing; the preferences only ask for a timer
 * when polling is not disabled.
 */

#include "preference.h"
#include "checks.h"

namespace {

// Forwards poll calls through the function table that pollImpl points to. Poll_InitWithImpl must
// run before the other calls have any effect, and Poll_Exit ends that use. The device and timer
// helpers fill in a class, flags and event type, then go through Poll_Callback or
// Poll_CallbackRemove, whose null tests cover them as well. The table itself is not copied, so it
// must stay valid until Poll_Exit.
const PollImpl *pollImpl;

} // namespace

void
Poll_InitWithImpl(const PollImpl *impl)
{
   ASSERT(pollImpl == NULL);
   ASSERT(impl != NULL);
   // Stored before init runs, so an init hook that calls back into these functions already finds
   // the implementation.
   pollImpl = impl;
   if (pollImpl->init != NULL) {
      pollImpl->init();
   }
}

void
Poll_Exit(void)
{
   if (pollImpl != NULL && pollImpl->exit != NULL) {
      pollImpl->exit();
   }
   // Cleared only after the exit hook has run; a second call then does nothing, and a new
   // registration passes its assertion.
   pollImpl = NULL;
}

void
Poll_LoopTimeout(Bool loop, Bool *exitLoop, uint32 cls, uint32 timeoutUS)
{
   if (pollImpl != NULL) {
      pollImpl->loopTimeout(loop, exitLoop, cls, timeoutUS);
   }
}

void
Poll_Loop(Bool loop, Bool *exitLoop, uint32 cls)
{
   Poll_LoopTimeout(loop, exitLoop, cls, 1000000);
}

int
Poll_Callback(uint32 cls, int flags, PollerFunction f, void *data, PollEventType type,
              int64 value, void *lock)
{
   // With no implementation, adding reports 0, while removing reports false.
   return pollImpl == NULL ? 0 : pollImpl->callback(cls, flags, f, data, type, value, lock);
}

Bool
Poll_CallbackRemove(uint32 cls, int flags, PollerFunction f, void *data, PollEventType type)
{
   return pollImpl != NULL && pollImpl->callbackRemove(cls, flags, f, data, type);
}

int
Poll_DeviceCallback(PollerFunction f, void *data, int fd, Bool readFlag)
{
   // The descriptor travels in the int64 value argument.
   return Poll_Callback(POLL_CS_MAIN, readFlag ? 7 : 6, f, data, POLL_DEVICE, fd, NULL);
}

Bool
Poll_DeviceCallbackRemove(PollerFunction f, void *data, Bool readFlag)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, readFlag ? 3 : 2, f, data, POLL_DEVICE);
}

int
Poll_TimerCallback(PollerFunction f, void *data, int64 delayUS, Bool periodic, void *lock)
{
   return Poll_Callback(POLL_CS_MAIN, periodic ? 3 : 2, f, data, POLL_REALTIME, delayUS, lock);
}

Bool
Poll_TimerCallbackRemove(PollerFunction f, void *data, Bool periodic)
{
   // Periodic must match the value given when adding, or the flags differ (3 against 2).
   return Poll_CallbackRemove(POLL_CS_MAIN, periodic ? 3 : 2, f, data, POLL_REALTIME);
}
