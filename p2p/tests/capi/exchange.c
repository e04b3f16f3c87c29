/* A plain C caller of the flat interface: two nodes on loopback, a connect, a JSON request and
 * answer, a channel message, the peer list and a disconnect. Over TCP; with the argument "udp",
 * over UDP, with a channel message of 1 MiB beside (the datagram socket then sends whole runs of
 * segments at once). Exit status 0 on success; each failure prints one line and exits with the
 * number of its check. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vell/vell.h"

/* Node a connects to node b, and main drives both, waiting on counters that the library's
   callbacks raise. One mutex guards those counters, answer_text and last_reason, since callbacks
   may run on library threads while main reads. Handlers are registered before either node starts,
   so no message can come ahead of its handler. Near the end b alone is stopped, so that a, still
   running, reports the disconnect. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int connected = 0, disconnected = 0, last_reason = -1, answers = 0, requests = 0,
           channel = 0;
static char answer_text[256];

static void on_connected(void* user, const char* id) {
    (void)user;
    pthread_mutex_lock(&lock);
    if (strlen(id) == 64) connected++;
    pthread_mutex_unlock(&lock);
}

/* The reason is stored under the same lock as the count, so once main has seen the count rise,
   last_reason is set too. */
static void on_disconnected(void* user, const char* id, int reason) {
    (void)user;
    (void)id;
    pthread_mutex_lock(&lock);
    disconnected++;
    last_reason = reason;
    pthread_mutex_unlock(&lock);
}

/* Answers every request from inside the callback, as the library allows. */
static void on_request(void* user, const char* id, const char* json) {
    vell_node_t* self = (vell_node_t*)user;
    pthread_mutex_lock(&lock);
    requests++;
    pthread_mutex_unlock(&lock);
    /* The comparison is with the compact text, though main sends the same JSON with spaces: a body
       passed on unchanged would get no answer, and check 16 would run out. The lock is released
       before sending, so it is not held across a library call. */
    if (strcmp(json, "{\"files\":[1,2]}") == 0) vell_send_json(self, id, "select", "[2]");
}

static void on_answer(void* user, const char* id, const char* json) {
    (void)user;
    (void)id;
    pthread_mutex_lock(&lock);
    answers++;
    /* Written before the lock is released, so main may read the text without the lock once it has
       seen answers reach 1. */
    snprintf(answer_text, sizeof answer_text, "%s", json);
    pthread_mutex_unlock(&lock);
}

static void on_channel(void* user, const char* id, const uint8_t* data, size_t len) {
    (void)user;
    (void)id;
    pthread_mutex_lock(&lock);
    if (len == 3 && memcmp(data, "abc", 3) == 0) channel++;
    pthread_mutex_unlock(&lock);
}

static int large = 0;

static void on_large(void* user, const char* id, const uint8_t* data, size_t len) {
    size_t i;
    int intact = len == 1 << 20;
    (void)user;
    (void)id;
    /* Byte i must be i * 7 modulo 256, as main fills it: byte 37 is 259 - 256 = 3. A lost, moved
       or damaged piece stops the loop with intact at 0. The scan stays outside the lock, as only
       the count is shared. */
    for (i = 0; intact && i < len; ++i) intact = data[i] == (uint8_t)(i * 7);
    pthread_mutex_lock(&lock);
    if (intact) large++;
    pthread_mutex_unlock(&lock);
}

static int read_int(int* value) {
    int v;
    pthread_mutex_lock(&lock);
    v = *value;
    pthread_mutex_unlock(&lock);
    return v;
}

/* Returns 1 as soon as the counter reaches target, 0 after 6000 polls 5 ms apart. More calls than
   expected pass too, which is why check 23 compares exact counts. */
static int wait_for(int* value, int target) {
    int i;
    for (i = 0; i < 6000; ++i) { /* 30 s: valgrind runs it too */
        struct timespec ts = {0, 5000000};
        if (read_int(value) >= target) return 1;
        nanosleep(&ts, NULL);
    }
    return 0;
}

/* Returns from the enclosing function, so it fits only main, where n becomes the exit status. */
#define CHECK(n, cond)                                          \
    do {                                                        \
        if (!(cond)) {                                          \
            fprintf(stderr, "check %d failed: %s\n", n, #cond); \
            return n;                                           \
        }                                                       \
    } while (0)

int main(int argc, char** argv) {
    vell_config_t cfg;
    vell_node_t *a, *b;
    char *id_a, *id_b, **ids;
    /* count starts at 99 so that check 10 proves the call itself writes 0 for an empty list. */
    size_t count = 99, i;
    const int udp = argc > 1 && strcmp(argv[1], "udp") == 0;
    uint8_t* bulk;

    /* No log level set: the library's default keeps its console quiet. */
    vell_config_default(&cfg);
    cfg.bind_address = "127.0.0.1";
    cfg.prefer_udp = udp;
    a = vell_create_config(&cfg);
    b = vell_create_config(&cfg);
    CHECK(1, a != NULL && b != NULL);
    CHECK(2, vell_enable_json(a) == VELL_OK && vell_enable_json(b) == VELL_OK);
    CHECK(3, vell_on_peer_connected(a, on_connected, NULL) == VELL_OK);
    CHECK(4, vell_on_peer_disconnected(a, on_disconnected, NULL) == VELL_OK);
    CHECK(5, vell_on(b, "chan", on_channel, NULL) == VELL_OK);
    CHECK(6, vell_on_json(b, "manifest", on_request, b) == VELL_OK &&
                 vell_on(b, "bulk", on_large, NULL) == VELL_OK);
    CHECK(7, vell_once_json(a, "select", on_answer, NULL) == VELL_OK);
    CHECK(8, vell_start(a) == VELL_OK && vell_start(b) == VELL_OK);
    CHECK(9, vell_start(a) == VELL_ERR_ALREADY_STARTED);
    CHECK(10, vell_peer_ids(a, &count) == NULL && count == 0);

    id_a = vell_local_id(a);
    id_b = vell_local_id(b);
    CHECK(11, id_a != NULL && id_b != NULL && strlen(id_b) == 64);
    CHECK(12, vell_connect(a, "127.0.0.1", vell_listen_port(b)) == VELL_OK);
    CHECK(13, wait_for(&connected, 1));
    /* The transport is 0 for TCP and 1 for UDP, so the flag doubles as the expected value. */
    CHECK(14, vell_peer_count(a) == 1 && vell_peer_transport(a, id_b) == udp);

    CHECK(15, vell_send_json(a, id_b, "manifest", " { \"files\" : [ 1 , 2 ] } ") == VELL_OK);
    CHECK(16, wait_for(&answers, 1));
    CHECK(17, strcmp(answer_text, "[2]") == 0);
    CHECK(18, vell_send(a, id_b, "chan", (const uint8_t*)"abc", 3) == VELL_OK);
    CHECK(19, wait_for(&channel, 1));
    if (udp) {
        bulk = malloc(1 << 20);
        CHECK(24, bulk != NULL);
        for (i = 0; i < 1 << 20; ++i) bulk[i] = (uint8_t)(i * 7);
        CHECK(25, vell_send(a, id_b, "bulk", bulk, 1 << 20) == VELL_OK);
        /* Freed before delivery is waited for: the test relies on vell_send no longer needing the
           buffer once it returns. */
        free(bulk);
        CHECK(26, wait_for(&large, 1));
    }

    ids = vell_peer_ids(b, &count);
    CHECK(20, ids != NULL && count == 1 && strcmp(ids[0], id_a) == 0);
    vell_free_peer_ids(ids, count);

    vell_stop(b);
    CHECK(21, wait_for(&disconnected, 1));
    CHECK(22, vell_peer_count(a) == 0);
    CHECK(23, read_int(&answers) == 1 && read_int(&requests) == 1);

    vell_string_free(id_a);
    vell_string_free(id_b);
    vell_destroy(a);
    vell_destroy(b);
    vell_destroy(NULL);
    printf("ok %d\n", last_reason);
    return 0;
}
