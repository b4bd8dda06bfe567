/*
 * Forwards the two virtual lock calls to the recursive mutex.
 */
#include "lang/mt_object.h"

void CMtObject::Lock() {
  lock_.lock();
}

void CMtObject::Unlock() {
  lock_.unlock();
}
