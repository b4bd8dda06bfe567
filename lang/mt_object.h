// CMtObject: the lock base of the string tables.
#pragma once

#include <mutex>

// Carries one recursive lock. Lock and Unlock are virtual so that a derived
// table can be locked through its base; the destructor is not, as no table
// is ever deleted through this base.
class CMtObject {
 public:
  CMtObject() = default;
  ~CMtObject() = default;
  CMtObject(const CMtObject&) = delete;
  CMtObject& operator=(const CMtObject&) = delete;

  virtual void Lock();
  virtual void Unlock();

 private:
  std::recursive_mutex lock_;
};

// Holds a CMtObject's lock for a scope.
class MtLock {
 public:
  explicit MtLock(CMtObject* object) : object_(object) { object_->Lock(); }
  ~MtLock() { object_->Unlock(); }
  MtLock(const MtLock&) = delete;
  MtLock& operator=(const MtLock&) = delete;

 private:
  CMtObject* object_;
};
