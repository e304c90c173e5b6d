// A reference to a GObject (GMime's streams, parsers and messages), given up when it goes.
#pragma once

#include <glib-object.h>

#include <utility>

namespace vorna {

template <typename T>
class GRef {
  public:
    GRef() = default;
    // Takes over the reference the caller holds (as GMime's constructors return them).
    explicit GRef(T* object) : object_(object) {}
    ~GRef() { Reset(); }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void Reset() {
        if (object_ != nullptr) g_object_unref(object_);
        object_ = nullptr;
    }

  private:
    T* object_ = nullptr;
};

}  // namespace vorna
