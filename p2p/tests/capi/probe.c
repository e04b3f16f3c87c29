/* A fresh peer, again and again: each try makes a node with a key of its own, connects to
 * 127.0.0.1:<port>, sends the JSON message "ping" and waits for the node's "pong". Prints
 * "served <n> of <tries>". Usage: probe <port> <tries> <seconds per try>. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vell/vell.h"

/* Callbacks and the main thread meet in a few file-level flags guarded by one mutex: the callbacks
   set them and wait_for polls them. try_once clears the flags, registers its callbacks before
   starting the node, passes through connect, send and reply under one deadline, and destroys the
   node before returning. main runs the tries one after another, which is what lets them share the
   flags. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int connected, answered, ended;
static char peer[65];

static void on_connected(void* user, const char* id) {
    (void)user;
    pthread_mutex_lock(&lock);
    snprintf(peer, sizeof peer, "%s", id);
    connected = 1;
    pthread_mutex_unlock(&lock);
}

static void on_ended(void* user, const char* id, int reason) {
    (void)user;
    (void)id;
    (void)reason;
    pthread_mutex_lock(&lock);
    ended = 1;
    pthread_mutex_unlock(&lock);
}

static void on_given_up(void* user, const char* host, uint16_t port, int reason) {
    /* A failed dial sets the same flag as a lost connection, so wait_for returns early instead of
       sitting out the deadline. */
    on_ended(user, host, reason);
    (void)port;
}

static void on_pong(void* user, const char* id, const char* json) {
    (void)user;
    (void)id;
    pthread_mutex_lock(&lock);
    /* The text is compared byte for byte with the payload try_once sends; the same JSON with other
       spacing would not count. */
    if (strcmp(json, "{\"n\":1}") == 0) answered = 1;
    pthread_mutex_unlock(&lock);
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Waits until `*flag` is set, the connection ended or the deadline passed; the flag's value. */
static int wait_for(int* flag, double deadline) {
    for (;;) {
        struct timespec ts = {0, 2000000};
        int value, over;
        pthread_mutex_lock(&lock);
        value = *flag;
        over = ended;
        pthread_mutex_unlock(&lock);
        /* The flag's value is returned even when the connection has ended too, so an answer that
           came just before the close still counts. */
        if (value || over || now_s() >= deadline) return value;
        nanosleep(&ts, NULL);
    }
}

static int try_once(int port, double seconds) {
    vell_config_t cfg;
    vell_node_t* node;
    int served = 0;
    /* One deadline covers both waits: with 5 seconds per try and 2 spent connecting, 3 are left
       for the pong. */
    const double deadline = now_s() + seconds;
    pthread_mutex_lock(&lock);
    connected = answered = ended = 0;
    pthread_mutex_unlock(&lock);
    vell_config_default(&cfg);
    cfg.bind_address = "127.0.0.1";
    cfg.enable_udp = 0;
    cfg.prefer_udp = 0;
    node = vell_create_config(&cfg);
    /* The chain stops at the first failure, and its order matters: JSON is enabled before a JSON
       handler is added, and the handlers are in place before the start. */
    if (node == NULL || vell_enable_json(node) != VELL_OK ||
        vell_on_json(node, "pong", on_pong, NULL) != VELL_OK ||
        vell_on_peer_connected(node, on_connected, NULL) != VELL_OK ||
        vell_on_peer_disconnected(node, on_ended, NULL) != VELL_OK ||
        vell_on_dial_failed(node, on_given_up, NULL) != VELL_OK || vell_start(node) != VELL_OK ||
        vell_connect(node, "127.0.0.1", (uint16_t)port) != VELL_OK) {
        vell_destroy(node);
        return 0;
    }
    if (wait_for(&connected, deadline)) {
        char to[65];
        pthread_mutex_lock(&lock);
        /* Copied under the lock because on_connected writes peer; the send then runs without
           holding the lock the callbacks need. */
        memcpy(to, peer, sizeof to);
        pthread_mutex_unlock(&lock);
        served = vell_send_json(node, to, "ping", "{\"n\":1}") == VELL_OK &&
                 wait_for(&answered, deadline);
    }
    vell_destroy(node);
    return served;
}

int main(int argc, char** argv) {
    int port, tries, i, served = 0;
    double seconds;
    if (argc != 4) return 2;
    port = atoi(argv[1]);
    tries = atoi(argv[2]);
    seconds = atof(argv[3]);
    for (i = 0; i < tries; ++i) served += try_once(port, seconds);
    printf("served %d of %d\n", served, tries);
    return 0;
}
