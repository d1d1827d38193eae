// Intrusive circular doubly linked list: the same link is head and element.
#pragma once

#include "support/efi/base.h"

struct LIST_LINK {
  LIST_LINK *Forward;
  LIST_LINK *Backward;
};

void ListInitialize(LIST_LINK *Head);
void ListInsertTail(LIST_LINK *Head, LIST_LINK *Entry);
// Unlinks Entry; its own fields keep naming its former neighbours, so a walk
// that stands on it can still step forward.
void ListRemove(LIST_LINK *Entry);
