/* clocklink: the host side of the terminals' byte protocol. A host program opens one handle
 * per terminal and calls one function per command; each call sends one version-1 frame over
 * UDP, waits for the matching answer and repeats the command when none comes.
 *
 * Calls on one loaded library are serialised by a lock: a call made while another runs waits
 * for it. Every function returns a signed 32-bit result; a negative one is a CLOCKLINK_E code.
 */
#ifndef CLOCKLINK_H
#define CLOCKLINK_H

#include <stdint.h>

#if defined(__GNUC__)
#define CLOCKLINK_API __attribute__((visibility("default")))
#else
#define CLOCKLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CLOCKLINK_VERSION 65538

/* Result codes. */
#define CLOCKLINK_ENOSLOT (-2)    /* no free entry in the handle table */
#define CLOCKLINK_EHANDLE (-3)    /* handle outside 0 to 99 */
#define CLOCKLINK_ENOTOPEN (-4)   /* handle not open */
#define CLOCKLINK_ESOCKLAYER (-5) /* the socket layer cannot be started */
#define CLOCKLINK_ESOCKET (-6)    /* socket cannot be created or connected */
#define CLOCKLINK_EADDRESS (-7)   /* the address is not a dotted IPv4 address */
#define CLOCKLINK_ESEND (-8)      /* the command cannot be sent */
#define CLOCKLINK_ERECEIVE (-9)   /* receive error (for example: nothing listens there) */
#define CLOCKLINK_ENOANSWER (-10) /* no matching answer after 10 attempts */
#define CLOCKLINK_EARGUMENT (-11) /* an argument cannot be sent; nothing was sent */
#define CLOCKLINK_EANSWER (-12)   /* the answer is too short for its format; not confirmed */
#define CLOCKLINK_ENOTAKEN (-13)  /* no punch taken on the handle waits for its confirmation */

/* Room the caller provides for the texts the functions write; the library never writes more
 * than these (longer answers are cut and terminated). */
#define CLOCKLINK_ANSWER_SIZE 512 /* TermSendCmd, TermGetSoftwareVersion */
#define CLOCKLINK_PUNCH_SIZE 512  /* TermGetTimb, TermTakeTimb */
#define CLOCKLINK_CONFIG_SIZE 256 /* TermGetConfig */
#define CLOCKLINK_XDATA_SIZE 129  /* TermXdataSearch */

/* Opens a handle (0 to 99) for the terminal with the given id (0 to 99) at a dotted IPv4
 * address and UDP port. */
CLOCKLINK_API int32_t TermOpen(const char* address, int32_t port, int32_t id);
CLOCKLINK_API int32_t TermClose(int32_t handle);

/* Sends command (its first character is the command letter, the rest the payload) and waits
 * for an answer whose letter is the first character of expected (an empty text or NULL
 * accepts any letter). answer receives the letter, then the payload and a NUL. Returns the
 * payload length + 1. */
CLOCKLINK_API int32_t TermSendCmd(int32_t handle, const char* command, char* answer,
                                  const char* expected);

/* Collects the oldest waiting punch and confirms it to the terminal. Returns the length of
 * the punch text written to punch, 0 (and an empty text) when the terminal has none.
 * Punches of the normal mode (types 3, 4, 8, 9) read "T" YYYYMMDDhhmmss, then the code,
 * version, direction digit and information as the terminal sent them. Punches of the
 * access-control mode read "C", the terminal's punch letter ("A", "T" or "R") and its payload
 * unchanged. */
CLOCKLINK_API int32_t TermGetTimb(int32_t handle, char* punch);

/* Collection in two steps, so that a host that stops at any moment loses no punch:
 * TermTakeTimb hands over the oldest waiting punch as TermGetTimb does but leaves it
 * unconfirmed; the host stores it durably, then TermConfirmTimb confirms it. Until then the
 * terminal keeps the punch and sends it again to the next poll: a host that stopped before
 * the confirmation meets the same punch again and must recognise it. The terminal waits
 * about 30 s for the confirmation; a later one is ignored and the punch comes again.
 * Another call of TermTakeTimb or TermGetTimb on the handle first refuses a punch still held,
 * which the terminal then sends again; other commands on the handle should wait until the
 * punch is confirmed (the terminal reads the next frame as its verdict).
 * TermTakeTimb returns what TermGetTimb returns; TermConfirmTimb returns 0 once the
 * confirmation is sent, CLOCKLINK_ENOTAKEN when no punch is held on the handle. */
CLOCKLINK_API int32_t TermTakeTimb(int32_t handle, char* punch);
CLOCKLINK_API int32_t TermConfirmTimb(int32_t handle);

/* Commands answered "5" by the terminal: each returns the answer's payload length + 1. */
CLOCKLINK_API int32_t TermRecovery(int32_t handle, const char* yymmddhhmm);
CLOCKLINK_API int32_t TermAddList(int32_t handle, const char* record);
CLOCKLINK_API int32_t TermDeleteList(int32_t handle);
CLOCKLINK_API int32_t TermSendTime(int32_t handle, const char* yymmddhhmmss);
CLOCKLINK_API int32_t TermSetConfig(int32_t handle, const char* section, const char* key,
                                    const char* value);
CLOCKLINK_API int32_t TermXdataClear(int32_t handle, int32_t table);
CLOCKLINK_API int32_t TermXdataDelete(int32_t handle, int32_t table, const char* key);
CLOCKLINK_API int32_t TermXdataInsert(int32_t handle, int32_t table, const char* key,
                                      const char* value);
CLOCKLINK_API int32_t TermReload(int32_t handle);

/* Copy the answer into value (CLOCKLINK_CONFIG_SIZE or CLOCKLINK_XDATA_SIZE bytes) and
 * return the length copied. */
CLOCKLINK_API int32_t TermGetConfig(int32_t handle, const char* section, const char* key,
                                    char* value);
CLOCKLINK_API int32_t TermXdataSearch(int32_t handle, int32_t table, const char* key, char* value);

/* 0 when the terminal answered "R", 1 when it answered something else. */
CLOCKLINK_API int32_t TermStatus(int32_t handle);
/* answer receives "R" and the terminal's version text. */
CLOCKLINK_API int32_t TermGetSoftwareVersion(int32_t handle, char* answer);

CLOCKLINK_API int32_t ClocklinkVersion(void);
/* Milliseconds from the first send of the last command to its last answer. */
CLOCKLINK_API int32_t TermElapsed(void);

/* Debug file: every command and answer with the local time; setting values, PINs and
 * monitor key strokes are masked. */
CLOCKLINK_API int32_t TermStartDebug(const char* path);
CLOCKLINK_API int32_t TermStopDebug(void);

#ifdef __cplusplus
}
#endif

#endif
