/*
 * tavrin-play: a small host of the tavrin engine.
 *
 * It loads libtavrin.so with dlopen as a real host does, queues the local
 * files and http(s) URLs named on its command line (or the items of a JSON
 * queue file), plays them to the default output and prints every state
 * report as one line of JSON on standard output; with --log or --verbose,
 * engine log lines go to standard error. It stops at the end of the queue or
 * on Ctrl-C.
 *
 *   tavrin-play [options] FILE|URL ...
 *   tavrin-play [options] --queue QUEUE.json
 *
 * A queue file is a JSON array; each element is either a string (a file or
 * URL, as on the command line) or an item object exactly as tavrin_enqueue
 * takes it (see tavrin.h), for example with "startRamp" and "endRamp" to ask
 * for a crossfade. Items of the same sample rate and channel count that ask
 * for no crossfade join gaplessly.
 */
#define _GNU_SOURCE

#include <tavrin/tavrin.h>

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The exports this host uses, resolved by name. */
static struct {
    long long (*init)(void);
    void (*destroy)(void);
    void (*free)(void*);
    void (*set_logger_callback)(tavrin_log_cb, void*);
    void (*set_state_callback)(tavrin_state_cb, void*);
    void (*set_state_change_max_interval)(int);
    void (*set_audio_device_change_callback)(tavrin_device_changed_cb, void*);
    void (*set_audio_device)(const char*);
    char* (*get_audio_devices)(void);
    void (*set_volume)(float);
    void (*enqueue)(const char*);
    void (*remove)(const char*);
    void (*stop)(void);
} T;

static void* g_library;

/* What the state thread saw, for the main thread. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_started; /* a report other than "stopped" came */
static int g_finished; /* "stopped" came after that: the queue has played */
static char g_failed[256]; /* the identifier of an item whose state reads "error" */

static volatile sig_atomic_t g_interrupted;
static int g_logLevel = -1; /* engine lines up to this level are printed */

static void OnSignal(int signalNumber)
{
    (void)signalNumber;
    g_interrupted = 1;
}

/* A string member of a state JSON; the engine writes its keys in a fixed
 * order, and the identifiers this host gives carry no escapes. */
static void StateMember(const char* json, const char* key, char* out, size_t size)
{
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    out[0] = '\0';
    const char* start = strstr(json, pattern);
    if (start == NULL) {
        return;
    }
    start += strlen(pattern);
    const char* end = strchr(start, '"');
    if (end == NULL) {
        return;
    }
    size_t length = (size_t)(end - start);
    if (length >= size) {
        length = size - 1;
    }
    memcpy(out, start, length);
    out[length] = '\0';
}

/* On the engine's "Player State Thread". */
static void OnState(const char* stateJson, void* userData)
{
    (void)userData;
    char state[32];
    char identifier[256];
    StateMember(stateJson, "state", state, sizeof state);
    StateMember(stateJson, "identifier", identifier, sizeof identifier);
    printf("%s\n", stateJson);
    fflush(stdout);
    pthread_mutex_lock(&g_mutex);
    if (strcmp(state, "stopped") != 0) {
        g_started = 1;
    } else if (g_started) {
        g_finished = 1;
    }
    if (strcmp(state, "error") == 0 && identifier[0] != '\0') {
        snprintf(g_failed, sizeof g_failed, "%s", identifier);
    }
    pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_mutex);
}

/* On any engine thread. */
static void OnLog(int level, const char* message, void* userData)
{
    (void)userData;
    if (level <= g_logLevel) {
        fprintf(stderr, "tavrin: %s\n", message);
    }
}

static void OnDeviceChanged(const char* deviceName, const char* detail, void* userData)
{
    (void)detail;
    (void)userData;
    fprintf(stderr, "tavrin-play: playing to \"%s\"\n", deviceName);
}

/* A growing text. */
typedef struct {
    char* data;
    size_t length;
    size_t capacity;
} Text;

static void Append(Text* text, const char* bytes, size_t count)
{
    if (text->length + count + 1 > text->capacity) {
        size_t capacity = text->capacity ? text->capacity : 256;
        while (text->length + count + 1 > capacity) {
            capacity *= 2;
        }
        char* grown = realloc(text->data, capacity);
        if (grown == NULL) {
            fprintf(stderr, "tavrin-play: out of memory\n");
            exit(1);
        }
        text->data = grown;
        text->capacity = capacity;
    }
    memcpy(text->data + text->length, bytes, count);
    text->length += count;
    text->data[text->length] = '\0';
}

static void AppendText(Text* text, const char* bytes)
{
    Append(text, bytes, strlen(bytes));
}

/* A JSON string literal of the text. */
static void AppendJsonString(Text* text, const char* value)
{
    AppendText(text, "\"");
    for (const unsigned char* c = (const unsigned char*)value; *c; ++c) {
        char escaped[8];
        if (*c == '"' || *c == '\\') {
            snprintf(escaped, sizeof escaped, "\\%c", *c);
        } else if (*c < 0x20) {
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
        } else {
            escaped[0] = (char)*c;
            escaped[1] = '\0';
        }
        AppendText(text, escaped);
    }
    AppendText(text, "\"");
}

/* Container and codec as a media server would describe the file. The engine
 * decodes local files whatever their names say; for URLs the codec decides
 * whether the engine may play the stream itself. */
static void GuessFormat(const char* name, const char** container, const char** codec)
{
    static const char* const kFormats[][3] = {
        {".flac", "flac", "flac"},
        {".mp3", "mp3", "mp3"},
        {".wav", "wav", "pcm"},
        {".aif", "aiff", "pcm"},
        {".aiff", "aiff", "pcm"},
        {".ogg", "ogg", "vorbis"},
        {".oga", "ogg", "vorbis"},
        {".opus", "ogg", "opus"},
        {".m4a", "mp4", "aac"},
        {".mp4", "mp4", "aac"},
        {".ape", "ape", "ape"},
        {".dsf", "dsf", "dsd"},
    };
    *container = "";
    *codec = "";
    const char* end = name + strcspn(name, "?#");
    for (size_t i = 0; i < sizeof kFormats / sizeof kFormats[0]; ++i) {
        size_t suffix = strlen(kFormats[i][0]);
        if ((size_t)(end - name) >= suffix && strncasecmp(end - suffix, kFormats[i][0], suffix) == 0) {
            *container = kFormats[i][1];
            *codec = kFormats[i][2];
            return;
        }
    }
}

static int IsUrl(const char* name)
{
    return strncmp(name, "http://", 7) == 0 || strncmp(name, "https://", 8) == 0;
}

/*
 * The item JSON of a file or URL. crossfade > 0 gives the item loudness ramps
 * that ask for a crossfade of that many seconds with its neighbours: each
 * ramp reaches the engine's target loudness after half of it.
 */
static char* ItemForName(const char* name, int number, double crossfade)
{
    char endpoint[PATH_MAX + 8];
    if (IsUrl(name) || strncmp(name, "file://", 7) == 0) {
        snprintf(endpoint, sizeof endpoint, "%s", name);
    } else {
        char absolute[PATH_MAX];
        if (realpath(name, absolute) == NULL) {
            fprintf(stderr, "tavrin-play: %s: %s\n", name, strerror(errno));
            return NULL;
        }
        snprintf(endpoint, sizeof endpoint, "file://%s", absolute);
    }
    const char* container;
    const char* codec;
    GuessFormat(name, &container, &codec);

    Text item = {0};
    char identifier[32];
    snprintf(identifier, sizeof identifier, "item-%d", number);
    AppendText(&item, "{\"identifier\":");
    AppendJsonString(&item, identifier);
    if (IsUrl(endpoint)) {
        /* The engine fetches a URL only through one of the item's connections:
         * the URL's own origin (scheme, host and port). */
        const char* host = strstr(endpoint, "://") + 3;
        const size_t originLength = (size_t)(host - endpoint) + strcspn(host, "/?#");
        char origin[PATH_MAX + 8];
        snprintf(origin, sizeof origin, "%.*s", (int)originLength, endpoint);
        AppendText(&item, ",\"connections\":[{\"uri\":");
        AppendJsonString(&item, origin);
        AppendText(&item, "}]");
    }
    /* The rating key names the item's cache entry, so each name gets its own. */
    AppendText(&item, ",\"ratingKey\":");
    AppendJsonString(&item, endpoint);
    AppendText(&item, ",\"parts\":[{\"endpoint\":");
    AppendJsonString(&item, endpoint);
    AppendText(&item, ",\"container\":");
    AppendJsonString(&item, container);
    AppendText(&item, ",\"codec\":");
    AppendJsonString(&item, codec);
    AppendText(&item, "}]");
    if (crossfade > 0.0) {
        char ramps[128];
        snprintf(ramps, sizeof ramps, ",\"startRamp\":\"-16.0 %.3f\",\"endRamp\":\"-16.0 %.3f\"",
            crossfade / 2.0, crossfade / 2.0);
        AppendText(&item, ramps);
    }
    AppendText(&item, "}");
    return item.data;
}

static const char* SkipSpace(const char* at)
{
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r') {
        ++at;
    }
    return at;
}

/* The item object of a queue file, with an identifier of this host's when it
 * has none, so that its state reports can be told apart. */
static char* ItemForObject(const char* object, size_t length, int number)
{
    Text item = {0};
    Append(&item, object, length);
    if (strstr(item.data, "\"identifier\"") != NULL) {
        return item.data;
    }
    Text named = {0};
    char identifier[64];
    snprintf(identifier, sizeof identifier, "{\"identifier\":\"item-%d\"", number);
    AppendText(&named, identifier);
    const char* rest = SkipSpace(item.data + 1);
    if (*rest != '}') {
        AppendText(&named, ",");
    }
    AppendText(&named, rest);
    free(item.data);
    return named.data;
}

static char* ReadFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        fprintf(stderr, "tavrin-play: %s: %s\n", path, strerror(errno));
        return NULL;
    }
    Text text = {0};
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) {
        Append(&text, buffer, count);
    }
    fclose(file);
    if (text.data == NULL) {
        Append(&text, "", 0);
    }
    return text.data;
}

/* The end of the JSON value at `at` (a string, or an object or array with
 * everything nested in it, or a bare word), or NULL when it is cut short. */
static const char* ValueEnd(const char* at)
{
    int depth = 0;
    int inString = 0;
    for (const char* c = at; *c; ++c) {
        if (inString) {
            if (*c == '\\' && c[1] != '\0') {
                ++c;
            } else if (*c == '"') {
                inString = 0;
                if (depth == 0) {
                    return c + 1;
                }
            }
        } else if (*c == '"') {
            inString = 1;
        } else if (*c == '{' || *c == '[') {
            ++depth;
        } else if (*c == '}' || *c == ']') {
            if (depth == 0) {
                return c;
            }
            if (--depth == 0) {
                return c + 1;
            }
        } else if (depth == 0 && (*c == ',' || *c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
            return c;
        }
    }
    return NULL;
}

/* A JSON string literal without escapes other than \" and \\, as a file
 * name. */
static char* Unquote(const char* literal, size_t length)
{
    char* name = malloc(length + 1);
    if (name == NULL) {
        return NULL;
    }
    size_t out = 0;
    for (size_t i = 1; i + 1 < length; ++i) {
        if (literal[i] == '\\' && i + 2 < length) {
            ++i;
        }
        name[out++] = literal[i];
    }
    name[out] = '\0';
    return name;
}

typedef struct {
    char** items;
    int count;
} Queue;

static void AddItem(Queue* queue, char* item)
{
    char** grown = realloc(queue->items, sizeof(char*) * (size_t)(queue->count + 1));
    if (grown == NULL) {
        fprintf(stderr, "tavrin-play: out of memory\n");
        exit(1);
    }
    queue->items = grown;
    queue->items[queue->count++] = item;
}

/* The items of a queue file: a JSON array of strings and item objects. */
static int ReadQueueFile(const char* path, Queue* queue, double crossfade)
{
    char* text = ReadFile(path);
    if (text == NULL) {
        return 0;
    }
    const char* at = SkipSpace(text);
    if (*at != '[') {
        fprintf(stderr, "tavrin-play: %s: not a JSON array\n", path);
        free(text);
        return 0;
    }
    at = SkipSpace(at + 1);
    int ok = 1;
    while (*at != ']') {
        const char* end = ValueEnd(at);
        if (end == NULL || end == at) {
            fprintf(stderr, "tavrin-play: %s: malformed queue near \"%.20s\"\n", path, at);
            ok = 0;
            break;
        }
        const size_t length = (size_t)(end - at);
        char* item = NULL;
        if (*at == '"') {
            char* name = Unquote(at, length);
            item = name ? ItemForName(name, queue->count + 1, crossfade) : NULL;
            free(name);
        } else if (*at == '{') {
            item = ItemForObject(at, length, queue->count + 1);
        } else {
            fprintf(stderr, "tavrin-play: %s: skipping an element that is no file name or item\n", path);
        }
        if (item != NULL) {
            AddItem(queue, item);
        }
        at = SkipSpace(end);
        if (*at == ',') {
            at = SkipSpace(at + 1);
        } else if (*at != ']') {
            fprintf(stderr, "tavrin-play: %s: malformed queue near \"%.20s\"\n", path, at);
            ok = 0;
            break;
        }
    }
    free(text);
    return ok;
}

/* libtavrin.so.1 beside this program (the build folder), else wherever the
 * dynamic linker finds it (an installed library). */
static void* OpenLibrary(const char* path)
{
    if (path != NULL) {
        return dlopen(path, RTLD_NOW | RTLD_LOCAL);
    }
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 32);
    if (length > 0) {
        self[length] = '\0';
        char* slash = strrchr(self, '/');
        if (slash != NULL) {
            strcpy(slash + 1, "libtavrin.so.1");
            void* library = dlopen(self, RTLD_NOW | RTLD_LOCAL);
            if (library != NULL) {
                return library;
            }
        }
    }
    return dlopen("libtavrin.so.1", RTLD_NOW | RTLD_LOCAL);
}

static int Resolve(void)
{
    int ok = 1;
#define RESOLVE(name)                                                                                        \
    do {                                                                                                     \
        *(void**)(&T.name) = dlsym(g_library, "tavrin_" #name);                                              \
        if (T.name == NULL) {                                                                                \
            fprintf(stderr, "tavrin-play: the library has no tavrin_%s\n", #name);                           \
            ok = 0;                                                                                          \
        }                                                                                                    \
    } while (0)
    RESOLVE(init);
    RESOLVE(destroy);
    RESOLVE(free);
    RESOLVE(set_logger_callback);
    RESOLVE(set_state_callback);
    RESOLVE(set_state_change_max_interval);
    RESOLVE(set_audio_device_change_callback);
    RESOLVE(set_audio_device);
    RESOLVE(get_audio_devices);
    RESOLVE(set_volume);
    RESOLVE(enqueue);
    RESOLVE(remove);
    RESOLVE(stop);
#undef RESOLVE
    return ok;
}

static void Usage(FILE* out)
{
    fprintf(out,
        "usage: tavrin-play [options] FILE|URL ...\n"
        "       tavrin-play [options] --queue QUEUE.json\n"
        "options:\n"
        "  --queue FILE      play the items of a JSON queue file\n"
        "  --crossfade S     crossfade S seconds (0 to 15) between the named files (default 0: gapless)\n"
        "  --device UUID     play to this output device (see --list-devices)\n"
        "  --list-devices    print the output devices as JSON and exit\n"
        "  --volume PERCENT  output volume in percent, 0 to 1000 (default 100)\n"
        "  --interval S      longest time between two state lines, 0 to 3600 seconds, 0: every 200 ms "
        "(default 1)\n"
        "  --log             print the engine's errors and warnings to standard error\n"
        "  --verbose         print every engine log line\n"
        "  --library PATH    the engine library to load\n");
}

/* The identifiers of the items that failed and were taken out; the engine
 * may report such an item once more after its removal. */
static char** g_skipped;
static int g_skippedCount;

static int AlreadySkipped(const char* identifier)
{
    for (int i = 0; i < g_skippedCount; ++i) {
        if (strcmp(g_skipped[i], identifier) == 0) {
            return 1;
        }
    }
    return 0;
}

static void Skipped(const char* identifier)
{
    char** grown = realloc(g_skipped, sizeof(char*) * (size_t)(g_skippedCount + 1));
    char* copy = strdup(identifier);
    if (grown == NULL || copy == NULL) {
        fprintf(stderr, "tavrin-play: out of memory\n");
        exit(1);
    }
    g_skipped = grown;
    g_skipped[g_skippedCount++] = copy;
}

/* A number option's value within [low, high]; an error line and 0 when the
 * text is no such number. */
static int ParseNumber(const char* option, const char* text, double low, double high, double* value)
{
    char* end = NULL;
    errno = 0;
    const double number = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(number >= low && number <= high)) {
        fprintf(stderr, "tavrin-play: %s: \"%s\" is not a number from %g to %g\n", option, text, low, high);
        return 0;
    }
    *value = number;
    return 1;
}

/* Whether the device list JSON holds a device of this uuid. */
static int HasDevice(const char* devicesJson, const char* uuid)
{
    Text pattern = {0};
    AppendText(&pattern, "\"uuid\":");
    AppendJsonString(&pattern, uuid);
    const int found = devicesJson != NULL && strstr(devicesJson, pattern.data) != NULL;
    free(pattern.data);
    return found;
}

/* Waits until the queue has played, an item failed or Ctrl-C; 0 on Ctrl-C. */
static int Play(int itemCount)
{
    for (;;) {
        char failed[256] = "";
        pthread_mutex_lock(&g_mutex);
        while (!g_finished && !g_interrupted && g_failed[0] == '\0') {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 100 * 1000 * 1000;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            pthread_cond_timedwait(&g_changed, &g_mutex, &until);
        }
        const int finished = g_finished;
        if (g_failed[0] != '\0') {
            snprintf(failed, sizeof failed, "%s", g_failed);
            g_failed[0] = '\0';
        }
        pthread_mutex_unlock(&g_mutex);
        if (g_interrupted) {
            return 0;
        }
        if (failed[0] != '\0' && !AlreadySkipped(failed)) {
            /* A failed item stays in the queue until the host takes it out. */
            fprintf(stderr, "tavrin-play: %s could not be played; skipping it\n", failed);
            Skipped(failed);
            T.remove(failed);
            if (g_skippedCount >= itemCount) {
                /* Nothing is left that could play: no "stopped" report would
                 * follow a queue that never started. */
                return 1;
            }
            continue;
        }
        if (finished) {
            return 1;
        }
    }
}

int main(int argc, char** argv)
{
    const char* libraryPath = NULL;
    const char* queuePath = NULL;
    const char* device = NULL;
    double crossfade = 0.0;
    double volume = 100.0;
    int interval = 1;
    int listDevices = 0;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        const char* option = argv[first];
        const int hasValue = first + 1 < argc;
        if (strcmp(option, "--") == 0) {
            ++first;
            break;
        } else if (strcmp(option, "--help") == 0) {
            Usage(stdout);
            return 0;
        } else if (strcmp(option, "--list-devices") == 0) {
            listDevices = 1;
        } else if (strcmp(option, "--log") == 0) {
            g_logLevel = 1;
        } else if (strcmp(option, "--verbose") == 0) {
            g_logLevel = 3;
        } else if (strcmp(option, "--queue") == 0 && hasValue) {
            queuePath = argv[++first];
        } else if (strcmp(option, "--library") == 0 && hasValue) {
            libraryPath = argv[++first];
        } else if (strcmp(option, "--device") == 0 && hasValue) {
            device = argv[++first];
        } else if (strcmp(option, "--crossfade") == 0 && hasValue) {
            if (!ParseNumber(option, argv[++first], 0.0, 15.0, &crossfade)) {
                return 2;
            }
        } else if (strcmp(option, "--volume") == 0 && hasValue) {
            if (!ParseNumber(option, argv[++first], 0.0, 1000.0, &volume)) {
                return 2;
            }
        } else if (strcmp(option, "--interval") == 0 && hasValue) {
            double seconds = 0.0;
            if (!ParseNumber(option, argv[++first], 0.0, 3600.0, &seconds)) {
                return 2;
            }
            interval = (int)seconds;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (!listDevices && queuePath == NULL && first >= argc) {
        Usage(stderr);
        return 2;
    }

    g_library = OpenLibrary(libraryPath);
    if (g_library == NULL) {
        fprintf(stderr, "tavrin-play: cannot load the engine: %s\n", dlerror());
        return 1;
    }
    if (!Resolve()) {
        return 1;
    }
    T.set_logger_callback(OnLog, NULL);
    if (T.init() == 0) {
        fprintf(stderr, "tavrin-play: the engine did not start\n");
        return 1;
    }
    if (listDevices) {
        char* devices = T.get_audio_devices();
        printf("%s\n", devices ? devices : "[]");
        T.free(devices);
        T.destroy();
        return 0;
    }

    Queue queue = {0};
    int ok = 1;
    if (queuePath != NULL) {
        ok = ReadQueueFile(queuePath, &queue, crossfade);
    }
    for (int i = first; i < argc; ++i) {
        char* item = ItemForName(argv[i], queue.count + 1, crossfade);
        if (item == NULL) {
            ok = 0;
        } else {
            AddItem(&queue, item);
        }
    }
    if (!ok || queue.count == 0) {
        for (int i = 0; i < queue.count; ++i) {
            free(queue.items[i]);
        }
        free(queue.items);
        T.destroy();
        return 1;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    if (device != NULL) {
        char* devices = T.get_audio_devices();
        if (HasDevice(devices, device)) {
            T.set_audio_device(device);
        } else {
            fprintf(stderr,
                "tavrin-play: no output device \"%s\" (see --list-devices); playing to the default\n",
                device);
        }
        T.free(devices);
    }
    T.set_audio_device_change_callback(OnDeviceChanged, NULL);
    T.set_volume((float)volume);
    T.set_state_change_max_interval(interval);
    T.set_state_callback(OnState, NULL);
    for (int i = 0; i < queue.count; ++i) {
        T.enqueue(queue.items[i]);
        free(queue.items[i]);
    }
    free(queue.items);

    const int itemCount = queue.count;
    const int finished = Play(itemCount);
    if (finished) {
        /* The queue has ended on the engine's side; the output still holds
         * up to its buffer (half a second) and the sound server's latency. */
        for (int i = 0; i < 20 && !g_interrupted; ++i) {
            const struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    } else {
        fprintf(stderr, "tavrin-play: interrupted\n");
    }
    /* Stops playback (a short fade) and switches the callbacks off, so no
     * state line comes after this. The engine's threads end with the process. */
    T.destroy();
    const int allFailed = g_skippedCount >= itemCount;
    for (int i = 0; i < g_skippedCount; ++i) {
        free(g_skipped[i]);
    }
    free(g_skipped);
    if (finished && allFailed) {
        fprintf(stderr, "tavrin-play: nothing could be played\n");
        return 1;
    }
    return 0;
}
