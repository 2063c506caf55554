// The unit that carries a precompiled header set (cmake/Kestova.cmake,
// kestova_use_pch): it compiles the set and nothing else.
