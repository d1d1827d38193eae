// Task priority levels and events: notifications run as soon as the level
// in force is below theirs, inside SignalEvent or at the RestoreTPL that
// lowers the level.
#include <algorithm>

#include "substitute/firmware_internals.h"

namespace substitute {

// This bypasses Serve because it returns a level, not a status: Close(Old) puts the previous level
// into the record. A refused raise leaves the level as it was but still returns Old. Raising never
// runs notifications.
EFI_TPL SubstituteFirmware::RaiseTPL(EFI_TPL NewTpl) {
  EFI_TPL Old = CurrentTpl_;
  Admit(CallRecord::Of(call::RaiseTPL{NewTpl}));
  if (NewTpl < CurrentTpl_) {
    Violation() << "substitute firmware: RaiseTPL(" << NewTpl << ") below the level in force (" << CurrentTpl_ << ")";
  } else if (NewTpl > TPL_HIGH_LEVEL) {
    Violation() << "substitute firmware: RaiseTPL(" << NewTpl << ") above TPL_HIGH_LEVEL";
  } else {
    CurrentTpl_ = NewTpl;
  }
  Close(Old);
  return Old;
}

// Lowering the level runs every pending notification above the new level before returning.
// Close(EFI_SUCCESS) records the 0 that void services log.
void SubstituteFirmware::RestoreTPL(EFI_TPL OldTpl) {
  Admit(CallRecord::Of(call::RestoreTPL{OldTpl}));
  if (OldTpl > CurrentTpl_) {
    Violation() << "substitute firmware: RestoreTPL(" << OldTpl << ") above the level in force (" << CurrentTpl_
                  << ")";
  } else {
    CurrentTpl_ = OldTpl;
    DispatchPendingAbove(OldTpl);
  }
  Close(EFI_SUCCESS);
}

// Only live events are searched, so a closed event's value is unknown here.
SubstituteFirmware::Event *SubstituteFirmware::FindEvent(EFI_EVENT E) const {
  for (const auto &Candidate : Events_) {
    if (reinterpret_cast<EFI_EVENT>(Candidate.get()) == E) {
      return Candidate.get();
    }
  }
  return nullptr;
}

// Order is highest NotifyTpl first, then signal order. Example: level 4, A at 16 with sequence 5,
// B at 8 with sequence 3, C at 16 with sequence 7; the notifications run A, C, B.
void SubstituteFirmware::DispatchPendingAbove(EFI_TPL Level) {
  // Picked afresh each round: a notification may signal, close or create events.
  for (;;) {
    Event *Next = nullptr;
    for (const auto &Candidate : Events_) {
      Event *E = Candidate.get();
      if (!E->Pending || E->NotifyTpl <= Level) {
        continue;
      }
      if (Next == nullptr || E->NotifyTpl > Next->NotifyTpl ||
          (E->NotifyTpl == Next->NotifyTpl && E->PendingSequence < Next->PendingSequence)) {
        Next = E;
      }
    }
    if (Next == nullptr) {
      return;
    }
    RunNotify(Next);
  }
}

void SubstituteFirmware::RunNotify(Event *E) {
  // Pending is cleared before the call, so a notification can signal its own event again and be
  // queued anew.
  E->Pending = false;
  E->NotifyCount += 1;
  EFI_TPL Interrupted = CurrentTpl_;
  // The notification runs at its own level, so only higher-level events signalled inside it run at
  // once.
  CurrentTpl_ = E->NotifyTpl;
  E->NotifyFunction(reinterpret_cast<EFI_EVENT>(E), E->NotifyContext);
  // Lower-level work that the notification queued runs in the caller's loop.
  CurrentTpl_ = Interrupted;
}

EFI_STATUS SubstituteFirmware::CreateEvent(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                           void *NotifyContext, EFI_EVENT *Event) {
  return Serve(call::CreateEvent{Type, NotifyTpl, NotifyFunction, NotifyContext, Event}, [&]() -> EFI_STATUS {
    if (Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Signal and wait together give INVALID_PARAMETER; any other type, such as a timer, gives
    // UNSUPPORTED.
    if (Type != 0 && Type != EVT_NOTIFY_SIGNAL && Type != EVT_NOTIFY_WAIT) {
      // Timers and combined types are beyond this firmware.
      return (Type & EVT_NOTIFY_SIGNAL) && (Type & EVT_NOTIFY_WAIT) ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
    }
    // Type 0 needs no notification; the others need a function and a level strictly between
    // TPL_APPLICATION and TPL_HIGH_LEVEL.
    if (Type != 0 && (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL)) {
      return EFI_INVALID_PARAMETER;
    }
    auto Created = std::make_unique<SubstituteFirmware::Event>();
    *Created = {Type, NotifyTpl, NotifyFunction, NotifyContext, false, 0, 0};
    *Event = reinterpret_cast<EFI_EVENT>(Created.get());
    Events_.push_back(std::move(Created));
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::SignalEvent(EFI_EVENT Event) {
  return Serve(call::SignalEvent{Event}, [&]() -> EFI_STATUS {
    SubstituteFirmware::Event *E = FindEvent(Event);
    if (E == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Wait events and events already pending succeed unchanged, so a second signal before dispatch
    // does not run the notification twice.
    if (E->Type != EVT_NOTIFY_SIGNAL || E->Pending) {
      return EFI_SUCCESS;
    }
    E->Pending = true;
    E->PendingSequence = NextPendingSequence_++;
    // At or above the event's level, the notification waits for the RestoreTPL that goes below it.
    if (CurrentTpl_ < E->NotifyTpl) {
      DispatchPendingAbove(CurrentTpl_);
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS SubstituteFirmware::CloseEvent(EFI_EVENT Event) {
  return Serve(call::CloseEvent{Event}, [&]() -> EFI_STATUS {
    auto Found = std::find_if(Events_.begin(), Events_.end(), [&](const auto &Candidate) {
      return reinterpret_cast<EFI_EVENT>(Candidate.get()) == Event;
    });
    if (Found == Events_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    (*Found)->Pending = false;
    // Kept, not freed, so that a notification that closes its own event
    // returns into valid memory and a stale event value stays unknown.
    RetiredEvents_.push_back(std::move(*Found));
    Events_.erase(Found);
    return EFI_SUCCESS;
  });
}

uint64_t SubstituteFirmware::NotifyCount(EFI_EVENT Event) const {
  // Retired events are searched as well, so counts stay readable after CloseEvent. An unknown
  // value gives 0.
  for (const auto *List : {&Events_, &RetiredEvents_}) {
    for (const auto &Candidate : *List) {
      if (reinterpret_cast<EFI_EVENT>(Candidate.get()) == Event) {
        return Candidate->NotifyCount;
      }
    }
  }
  return 0;
}

// Only live events count; a closed one reads as absent.
bool SubstituteFirmware::EventExists(EFI_EVENT Event) const { return FindEvent(Event) != nullptr; }

}  // namespace substitute
