// Owning references to GLib objects and boxed values, released when they go out of scope.
#pragma once

#include <glib-object.h>

#include <memory>

namespace quorvel {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// One reference to a GObject; adopt a new reference with GObjectPtr<T>(ptr).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A new reference to an object someone else owns.
template <class T>
GObjectPtr<T> ref_object(T * object) {
    return GObjectPtr<T>(static_cast<T *>(g_object_ref(object)));
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace quorvel
