/*
 * Checks the reference counting of BlUnkown objects and of the tasks MakePtrTask builds. A new
 * object starts with one reference, so the first AddRef returns 2, and the Release that reaches 0
 * deletes it. A bound task holds its own reference to its object and gives it up when destroyed.
 */
#include "basic/bl_task.h"

#include <gtest/gtest.h>

namespace {

// Bumps the caller's counter in its destructor, so a test sees the moment the last Release deletes
// it; Handle keeps the value it was given.
class Counted : public bl::BlUnkown {
  public:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }
    bool Handle(int* value) {
        last = *value;
        return true;
    }
    int last = 0;

  private:
    int* destroyed_;
};

TEST(BlUnkownTest, CountsAndDeletesAtZero) {
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    EXPECT_EQ(obj->AddRef(), 2);
    EXPECT_EQ(obj->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(obj->Release(), 0);
    EXPECT_EQ(destroyed, 1);

    { bl::BlUnkownAutoPtr<Counted> empty(nullptr); }
    {
        // Holds the object's first reference; leaving the scope releases it, which takes destroyed
        // from 1 to 2.
        bl::BlUnkownAutoPtr<Counted> held(new Counted(&destroyed));
        EXPECT_NE(held.Get(), nullptr);
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(BlUnkownTest, BoundTaskHoldsItsObject) {
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    int value = 7;
    auto* task = bl::MakePtrTask(obj, &Counted::Handle, "&Counted::Handle", &value);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->GetName(), "&Counted::Handle");
    EXPECT_EQ(obj->AddRef(), 3);  // creator + task + this call
    obj->Release();
    task->Run();
    EXPECT_EQ(obj->last, 7);
    task->AddRef();  // Destroy ends the task whatever its count
    task->Destroy();
    // Only the task's reference went with Destroy; the creator's still keeps the object alive.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(obj->Release(), 0);
    EXPECT_EQ(destroyed, 1);

    // A task without an object frees its arguments only.
    int* no_value = nullptr;
    // No object and a null argument: the task must still be built and destroyed.
    auto* empty = bl::MakePtrTask(static_cast<Counted*>(nullptr), &Counted::Handle, "none", no_value);
    ASSERT_NE(empty, nullptr);
    empty->Destroy();
}

}  // namespace
