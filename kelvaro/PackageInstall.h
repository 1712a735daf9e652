#pragma once
// Installing assets from content packages and from folders.
#include "kelvaro/support/ResultsLog.h"

// Installs the assets of the package at path; gives the number installed.
// mode: how existing assets are treated; answer: the user's answer to a
// question, cleared by the caller; prompt: the object that asks questions
// (none on the command line).
int InstallCdp(const char *path, ResultsLog &log, int mode, bool &answer, void *prompt);

// Installs every asset folder found below path; gives the number of asset
// folders found (each counts whether or not its install succeeded).
int InstallFromPath(const char *path, ResultsLog &log, int mode, bool &answer, void *prompt);
