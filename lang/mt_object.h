// CMtObject: the lock base of the string tables.
#pragma once

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

// Carries one recursive lock, `lock_`, which guards what a derived table
// marks GUARDED_BY(lock_). Lock and Unlock are virtual so that a derived
// table can be locked through its base; the destructor is not, as no table
// is ever deleted through this base.
class CMtObject {
 public:
  CMtObject() = default;
  ~CMtObject() = default;
  CMtObject(const CMtObject&) = delete;
  CMtObject& operator=(const CMtObject&) = delete;

  virtual void Lock() ACQUIRE(lock_);
  virtual void Unlock() RELEASE(lock_);

 protected:
  platform::RecursiveMutex lock_;

  friend class MtLock;
};

// Holds a CMtObject's lock for a scope.
class SCOPED_CAPABILITY MtLock {
 public:
  explicit MtLock(CMtObject* object) ACQUIRE(object->lock_) : object_(object) { object_->Lock(); }
  ~MtLock() RELEASE() { object_->Unlock(); }
  MtLock(const MtLock&) = delete;
  MtLock& operator=(const MtLock&) = delete;

 private:
  CMtObject* object_;
};
