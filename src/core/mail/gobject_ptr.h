#pragma once

#include <glib-object.h>

#include <memory>

namespace quillpost {

/// Drops the one reference a GMime (GObject) constructor hands out, when its owner goes out of scope.
struct GObjectUnref
{
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

} // namespace quillpost
