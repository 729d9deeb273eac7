/*
 * A host as small as one can be, built against an installed copy of the
 * library: it includes the public header as every host does, links
 * libtavrin, sends a log line through the engine and checks that the log
 * callback hears it, and frees a string the engine returned.
 */
#include <tavrin/tavrin.h>

#include <stdio.h>
#include <string.h>

static const char kGreeting[] = "consumer: hello from the host";

static void OnLog(int level, const char* message, void* userData)
{
    (void)level;
    if (message != NULL && strcmp(message, kGreeting) == 0)
        ++*(int*)userData;
}

int main(void)
{
    int heard = 0;
    tavrin_set_logger_callback(OnLog, &heard);
    tavrin_send_log(2, kGreeting);
    tavrin_set_logger_callback(NULL, NULL);
    if (heard != 1) {
        fprintf(stderr, "consumer: the log callback heard the line %d times\n", heard);
        return 1;
    }

    /* A 2 x 2 image of one colour: the engine answers with a JSON array. */
    const unsigned char pixels[16] = {200, 10, 10, 0, 200, 10, 10, 0, 200, 10, 10, 0, 200, 10, 10, 0};
    char* colors = tavrin_analyze_image(pixels, 2, 2);
    if (colors == NULL || colors[0] != '[') {
        fprintf(stderr, "consumer: no colour array: %s\n", colors ? colors : "(null)");
        tavrin_free(colors);
        return 1;
    }
    tavrin_free(colors);

    puts("consumer: ok");
    return 0;
}
