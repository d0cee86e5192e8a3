/*
 * Preferences: the five preference dictionaries behind the configuration getters.
 *
 * Files, in search order (the first that defines a name answers):
 *
 *    0 settings        <libdir>/settings
 *    1 user prefs      <user Library>/Preferences/Torvan Ombrel/preferences
 *    2 user defaults   <user Library>/Preferences/Torvan Ombrel/config
 *    3 host defaults   <machine Library>/Application Support/Torvan Ombrel/config
 *    4 site defaults   <libdir>/config
 *
 * The Library folders come from the platform layer (platform_host.h), so that
 * OMBREL_USER_LIBRARY and OMBREL_MACHINE_LIBRARY move them. <libdir> is the setting
 * "libdir" of the host defaults alone, by default "<machine Library>/Application
 * Support/Torvan Ombrel". Every file is optional; each is loaded at level 18 (stored as
 * level 2) and unlocked with the key-locator state given to Preference_InitEx and no user
 * ring, so an encrypted file without key material stays locked.
 *
 * A name that no dictionary defines yields the caller's default, recorded in the user
 * preferences dictionary at level 1 (never written, still "not set"). Before
 * Preference_InitEx every getter answers its default and logs
 * "PREF early PreferenceGet(<name>), using default".
 *
 * Strings handed out are new heap blocks the caller frees. No lock: one thread at a time.
 */
#pragma once

#include "basicTypes.h"

struct KeyLocatorState;

Bool Preference_GetBool(Bool defaultValue, const char *name);
int32 Preference_GetLong(int32 defaultValue, const char *name);
int32 Preference_GetTriState(int32 defaultValue, const char *name);
double Preference_GetDouble(double defaultValue, const char *name);

/* A new copy of the value or of the default; NULL stays NULL. */
char *Preference_GetString(const char *defaultValue, const char *name);

/* The value (or default) expanded with Util_ExpandString; NULL when there is none. */
char *Preference_GetPathName(const char *defaultValue, const char *name);

/*
 * TRUE when the preferences are not initialized, or when no dictionary holds the name
 * other than as a recorded default.
 */
Bool Preference_NotSet(const char *name);

/* Preference_InitEx(NULL). */
Bool Preference_Init(void);

/*
 * Loads the five files (missing or unreadable ones are logged with "PREF ..." lines and
 * left empty) and schedules the reload of the user preferences file unless polling is
 * disabled. Always TRUE. state (may be NULL) is kept, not copied, for unlocking. A second
 * call without Preference_Exit is fatal.
 */
Bool Preference_InitEx(struct KeyLocatorState *state);

/* Each must come before any other preference call (fatal otherwise). */
void Preference_DisablePolling(void);
void Preference_DisableUserPreferences(void);

/* Frees the dictionaries and the state; the getters answer defaults again. */
void Preference_Exit(void);

/* Logs the user preferences, user, host and site defaults under "DICT --- ..." headings. */
void Preference_Log(void);

/* Sets the average reload time to 0 and schedules the next reload. */
void Preference_ResetPollInterval(void);

/*
 * The poll interface: a thin front over one registered implementation. Nothing in this
 * system registers one; without it the calls do nothing (Poll_LoopTimeout answers 0).
 */
typedef enum PollEventType {
   POLL_REALTIME = 1, /* a timer; value is a delay in microseconds */
   POLL_DEVICE = 2,   /* a descriptor; value is the descriptor */
} PollEventType;

#define POLL_CS_MAIN 0x80000001u
#define POLL_FLAG_PERIODIC 0x01
#define POLL_FLAG_REMOVE_AT_POWEROFF 0x02
#define POLL_FLAG_READ 0x04

typedef void (*PollerFunction)(void *data);

typedef struct PollImpl {
   void (*init)(void);
   void (*exit)(void);
   void (*loopTimeout)(Bool loop, Bool *exitLoop, uint32 cls, uint32 timeoutUS);
   int (*callback)(uint32 cls, int flags, PollerFunction f, void *data, PollEventType type,
                   int64 value, void *lock);
   Bool (*callbackRemove)(uint32 cls, int flags, PollerFunction f, void *data,
                          PollEventType type);
} PollImpl;

/* Registers impl (a second registration is fatal) and calls its init. */
void Poll_InitWithImpl(const PollImpl *impl);

/* Calls the implementation's exit and forgets it. */
void Poll_Exit(void);

void Poll_LoopTimeout(Bool loop, Bool *exitLoop, uint32 cls, uint32 timeoutUS);
/* Poll_LoopTimeout with 1000000 microseconds. */
void Poll_Loop(Bool loop, Bool *exitLoop, uint32 cls);

/* 0 on success (or when no implementation is registered). */
int Poll_Callback(uint32 cls, int flags, PollerFunction f, void *data, PollEventType type,
                  int64 value, void *lock);
/* TRUE when a matching callback was removed. */
Bool Poll_CallbackRemove(uint32 cls, int flags, PollerFunction f, void *data,
                         PollEventType type);

/* Class POLL_CS_MAIN, kind POLL_DEVICE: flags 7 with readFlag, else 6; no lock. */
int Poll_DeviceCallback(PollerFunction f, void *data, int fd, Bool readFlag);
/* Removes class POLL_CS_MAIN, kind POLL_DEVICE, flags 3 or 2. */
Bool Poll_DeviceCallbackRemove(PollerFunction f, void *data, Bool readFlag);

/* Class POLL_CS_MAIN, kind POLL_REALTIME: flags 3 when periodic, else 2. */
int Poll_TimerCallback(PollerFunction f, void *data, int64 delayUS, Bool periodic,
                       void *lock);
Bool Poll_TimerCallbackRemove(PollerFunction f, void *data, Bool periodic);
