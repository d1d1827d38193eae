/*
 * Maintains the circular list: an empty head points to itself, tail insertion splices just before
 * the head, and removal joins the two neighbours.
 */
#include "support/list.h"

void ListInitialize(LIST_LINK *Head) {
  Head->Forward = Head;
  Head->Backward = Head;
}

void ListInsertTail(LIST_LINK *Head, LIST_LINK *Entry) {
  Entry->Forward = Head;
  Entry->Backward = Head->Backward;
  Entry->Backward->Forward = Entry;
  Head->Backward = Entry;
}

void ListRemove(LIST_LINK *Entry) {
  Entry->Backward->Forward = Entry->Forward;
  Entry->Forward->Backward = Entry->Backward;
}
