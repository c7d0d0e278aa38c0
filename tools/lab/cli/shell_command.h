// The command lines a program prints for its user to paste: a sibling
// program named so that the shell the user is in finds it, and every
// argument quoted for that shell (POSIX sh on Linux, cmd.exe on Windows).
// A line made here runs as printed, from any folder, whether or not the
// programs are on the PATH.
#pragma once

#include <string>
#include <vector>

namespace anc::cli {

// The folder of the running program's own file, absolute ("" if the
// system does not say).
std::string ownFolder();

// How a line names `program` ("anc-sim"), the copy beside the running
// program: its bare name when a search of the PATH finds that very file
// first (an installed package), else its absolute path, so that the line
// still runs after a cd (a source build, an unpacked zip). A program with
// no copy beside this one is named bare. Quoted for the shell.
std::string siblingCommand(const std::string& program);

// The same decision with everything it depends on given: the folder the
// copy lies in, and the PATH as the environment holds it.
std::string siblingCommand(const std::string& program, const std::string& folder, const std::string& path);

// `text` as one argument to the shell: unchanged when it holds nothing the
// shell reads, else quoted. POSIX: in single quotes, a single quote as '\''.
// cmd.exe: in double quotes, with the backslashes before a quote doubled
// (the C runtime's reading of a command line). A % stays as it is: at the
// prompt cmd keeps one whose %NAME% names no variable, and no escape of it
// works there in every version (a caret is kept by some, Wine's among them).
std::string quoteForPosixShell(const std::string& text);
std::string quoteForCmd(const std::string& text);
// The one of the two for the system the program runs on.
std::string quoteForShell(const std::string& text);

// `command` (already as the shell takes it, e.g. from siblingCommand)
// followed by each argument quoted.
std::string commandLine(const std::string& command, const std::vector<std::string>& args);

}  // namespace anc::cli
