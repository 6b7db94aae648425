#pragma once
// The work behind the page's five methods. No browser type appears here, so any page boundary (the NPAPI
// page object, a native-messaging host) runs the same functions with the same log lines. Messages are
// opaque UTF-8 texts.

#include <string>

extern const char* const KavexParticipantBundleIdentifier;  // "com.Kavex.Kavex-Palisto"
extern const char* const KavexLaunchFileName;               // "kavexpalisto_ee"

bool isParticipantRunning();

// Hands `message` to the running participant application, or writes it into the launch file and launches
// the application with "-ee" and the file's path. True when handed over or launched.
bool startParticipant(const std::string& message);

// False without a bridge, or for a message that cannot travel.
bool sendMessageToParticipant(const std::string& message);

// The installed version, "0" when the application is not installed, "" when its bundle names none.
std::string getParticipantVersion();

bool printEventEntryClientLog(const std::string& message);  // always true
