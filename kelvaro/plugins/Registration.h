#pragma once
// The content tool as an engine plug-in module: its exported entry point
// VokGetPlugins makes the seven material plug-ins and the five resource
// types, which register themselves with the plug-in system. The engine
// loads the module through plugins.ini, where the tool names itself "*"
// (the program's own module).

// Makes and registers the twelve plug-in objects, once per process: a
// second call does nothing (a second set would shadow nothing and leak).
extern "C" void VokGetPlugins();

// Calls of VokGetPlugins that registered the objects (0 or 1).
int MorvexPluginRegistrations();
