// Symbol visibility of the framework library and of plug-in libraries.
//
// The framework library exports its classes (QLM_CORE_API) so that their
// vtables and type information exist once per process and plug-ins built
// with hidden visibility share them. A plug-in library exports exactly one
// function, its entry point:
//
//   QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) {
//     return host->add(new MyPluginProvider());
//   }
#pragma once

#define QLM_CORE_API __attribute__((visibility("default")))
#define QLM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
