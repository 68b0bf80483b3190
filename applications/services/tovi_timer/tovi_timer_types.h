// The focus timer's records outside the running engine: configuration, profile,
// preset, snapshot and the two stored layouts. Plain values, copied freely between
// threads; texts are zero-terminated in fixed arrays (sizes include the zero).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define TOVI_TIMER_THEME_NAME_SIZE 65
#define TOVI_TIMER_TITLE_SIZE 129
#define TOVI_TIMER_CARD_ID_SIZE 37
#define TOVI_TIMER_CARD_ID_LENGTH 36

typedef enum : uint8_t {
    ToviTimerModeInfinite = 0,
    ToviTimerModeSimple = 1,
    ToviTimerModeInterval = 2,
    ToviTimerModeMax = 3, // not configured
} ToviTimerMode;

typedef enum : uint8_t {
    ToviTimerStateIdle = 0,
    ToviTimerStateWork = 1,
    ToviTimerStateRest = 2,
} ToviTimerState;

typedef enum : uint8_t {
    ToviTimerProfileIdTovi = 0,
    ToviTimerProfileIdCustom = 1,
    ToviTimerProfileIdCount = 2,
} ToviTimerProfileId;

typedef enum : uint8_t {
    ToviTimerSnapshotTypeNotStarted = 0,
    ToviTimerSnapshotTypeInfinite = 1,
    ToviTimerSnapshotTypeSimple = 2,
    ToviTimerSnapshotTypeInterval = 3,
} ToviTimerSnapshotType;

typedef enum : uint8_t {
    ToviTimerSetProfileResultRejectedInvalid = 0,
    ToviTimerSetProfileResultRejectedOutdated = 1,
    ToviTimerSetProfileResultRejectedOwn = 2,
    ToviTimerSetProfileResultAccepted = 3,
} ToviTimerSetProfileResult;

typedef struct {
    uint32_t total_time_ms;
} ToviTimerSimpleConfig;

typedef struct {
    uint32_t work_time_ms;
    uint32_t rest_time_ms;
    uint32_t cycles_count;
    bool is_autostart_enabled;
} ToviTimerIntervalConfig;

typedef struct {
    ToviTimerMode mode;
    union {
        ToviTimerSimpleConfig simple;
        ToviTimerIntervalConfig interval;
    };
} ToviTimerConfig;

typedef struct {
    char theme_name[TOVI_TIMER_THEME_NAME_SIZE];
    bool is_smart_home_enabled;
    bool is_show_work_only_enabled;
} ToviAppConfig;

typedef struct {
    int32_t sort_order;
    char title[TOVI_TIMER_TITLE_SIZE];
    char card_id[TOVI_TIMER_CARD_ID_SIZE];
} ToviTimerMetadata;

typedef struct {
    ToviAppConfig app_config;
    ToviTimerConfig timer_config;
    ToviTimerMetadata metadata;
    int64_t timestamp_ms; // the version of the profile
} ToviTimerProfile;

typedef struct {
    ToviAppConfig app_config;
    ToviTimerConfig timer_config;
    bool is_demo_mode_enabled;
} ToviTimerPreset;

// One profile slot as stored.
typedef struct {
    ToviTimerProfile profile;
    bool is_demo_mode_enabled;
} ToviTimerSettings;

typedef struct {
    char card_id[TOVI_TIMER_CARD_ID_SIZE];
    bool is_paused;
} ToviTimerSnapshotCommon;

typedef struct {
    ToviTimerSnapshotCommon common;
} ToviTimerSnapshotInfinite;

typedef struct {
    ToviTimerSnapshotCommon common;
    uint32_t time_left_ms;
} ToviTimerSnapshotSimple;

typedef struct {
    uint32_t index; // even: work, odd: rest
    uint32_t time_total_ms;
    uint32_t time_left_ms;
} ToviTimerIntervalState;

typedef struct {
    ToviTimerSnapshotCommon common;
    ToviTimerIntervalState state;
    ToviTimerIntervalConfig config;
} ToviTimerSnapshotInterval;

typedef struct {
    ToviTimerSnapshotType type;
    union {
        ToviTimerSnapshotCommon common;
        ToviTimerSnapshotInfinite infinite;
        ToviTimerSnapshotSimple simple;
        ToviTimerSnapshotInterval interval;
    };
    ToviAppConfig app_config;
    int64_t timestamp_ms; // when it was taken; the version of the timer state
} ToviTimerSnapshot;

// The state file's layout.
typedef struct {
    ToviTimerSnapshot snapshot;
} ToviTimerSavedState;
