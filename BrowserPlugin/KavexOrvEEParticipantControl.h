#pragma once
// The work behind the page's five methods. No browser type appears here, so any page boundary (the NPAPI
// page object, a native-messaging host) runs the same functions with the same log lines. Messages are
// opaque UTF-8 texts.

#include <chrono>
#include <string>
#include <string_view>

#include "Platform/Workspace.h"

extern const char* const KavexParticipantBundleIdentifier;  // "com.Kavex.Kavex-Palisto"
extern const char* const KavexLaunchFileName;               // "kavexpalisto_ee"
// The user's lock from the running check to the launch, in the runtime folder (else in the product folder),
// and how long a start waits for it before it goes on without.
extern const char* const KavexLaunchLockName;  // "kavexpalisto_launch.lock"
inline constexpr std::chrono::milliseconds kLongestLaunchLockWait{2000};

bool isParticipantRunning();

// Hands `message` to the running participant application, or writes it into the launch file and launches
// the application with "-ee" and the file's path, its standard output and error as `output` says. True
// when handed over or launched. Starts of all the user's processes take turns from the running check to
// the launch, so two pages starting together launch one application.
bool startParticipant(const std::string& message,
                      platform::LaunchOutput output = platform::LaunchOutput::Inherited);

// False without a bridge, or for a message that cannot travel.
bool sendMessageToParticipant(const std::string& message);

// The installed version, "0" when the application is not installed, "" when its bundle names none.
std::string getParticipantVersion();

bool printEventEntryClientLog(std::string_view message);  // always true
