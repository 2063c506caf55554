// What one render may use: a memory budget that counts the output and every
// value the render builds (texts, lists and maps that functions make), and
// a run time. The engine checks both as it walks; a function that builds a
// large value or loops for long checks them itself:
//
//   lib::Result<Value> Repeat(std::span<const Value> a) {
//     const std::size_t size = a[0].Len() * count;
//     templateengine::CheckRender(size);     // before building it
//     std::string out;
//     for (...) { ...; if (out.size() % (1 << 20) == 0) templateengine::CheckRender(); }
//     return Value::String(std::move(out));  // counted from here on, until freed
//   }
//
// Outside a render both do nothing. Over either limit the render ends with
// the engine's execution error ("exceeded maximum memory (67108864 bytes)",
// "exceeded maximum run time (10s)") and what it built is freed.
#pragma once

#include <cstddef>

namespace kestova::templateengine {

// Ends the running render when `more` bytes on top of what it holds would
// pass its memory budget, or when its run time is over.
void CheckRender(std::size_t more = 0);

}  // namespace kestova::templateengine
