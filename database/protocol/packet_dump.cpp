/*
 * Writes a readable dump of one packet to the debug log without changing the packet.
 * dbp_printPacket settles the effective level, looks up the class and type names and hands both to
 * shortForm or longForm. Each form walks the argument list with a running position, and that
 * position decides, through shownText and dbp_isMaskedArg, whether a text is printed or replaced
 * by asterisks.
 */
#include "database/protocol/packet_dump.h"

#include <climits>

#include "database/protocol/packet_names.h"
#include "general/runtime/debug_log.h"

namespace OrvexdProtocol {

namespace {

// The length is fixed, so the log does not show how long the hidden text is.
const char maskText[] = "****************";

const char* shownText(const dbp_packet* packet, int n, const dbp_arg* arg) {
    // The mask test comes before the text is looked at, so a masked argument prints the same even
    // when its text was moved out.
    if (dbp_isMaskedArg(packet->packetClass, packet->packetType, n)) return maskText;
    // A text moved out by dbp_getStringArg is null, which must not reach a %s format.
    return arg->text ? arg->text : "";
}

// One letter other than '0' is enough: reply letters '0','S' are printed by the long form and left
// out by the short one.
bool hasReplyLetters(const dbp_packet* packet) { return packet->replyClass != '0' || packet->replyType != '0'; }

void shortForm(Debug::Logger& log, unsigned level, const dbp_packet* packet, const char* className,
               const char* typeName) {
    // The summary goes out at level 2 whatever level was passed in; the arguments below use level
    // 3.
    log.writeContinued(2, "Id=%d; Seq=%d; Ack=%d; Packet=%s,%s;", packet->connId, packet->sequenceNumber,
                       packet->ackNumber, className, typeName);
    // Both letters must differ from '0' here, unlike the long form.
    if (packet->replyClass != '0' && packet->replyType != '0') {
        const char* replyClassName;
        const char* replyTypeName;
        dbp_getClassAndType(packet->replyClass, packet->replyType, &replyClassName, &replyTypeName);
        log.writeContinued(2, " Return=%s,%s;", replyClassName, replyTypeName);
    }
    log.writeContinued(2, "\n");
    // Shows a packet whose builder stopped early, for example 3 arguments declared and 2 added.
    if (packet->argsAdded != packet->numArgs) log.writeContinued(2, "ERROR - Wrong number of args\n");
    if (level != 3 || packet->numArgs == 0) return;
    int n = 0;
    // The list end covers a packet that is not completely filled. n advances for every kind, since
    // the mask goes by position among all arguments.
    for (const dbp_arg* arg = packet->firstArg; arg && (uint32_t)n < packet->numArgs; arg = arg->next, ++n) {
        switch (arg->kind) {
        case 'D': log.writeContinued(3, " D(%d)", arg->length); break;
        case 'I': log.writeContinued(3, " I(%d)", arg->intValue); break;
        // int64_t may be plain long on some platforms, so the cast makes the value match %lld.
        case 'L': log.writeContinued(3, " L(%lld)", (long long)arg->int64Value); break;
        case 'S': log.writeContinued(3, " S(%s)", shownText(packet, n, arg)); break;
        default: break;
        }
    }
    log.writeContinued(3, "\n");
}

void longForm(Debug::Logger& log, unsigned level, const dbp_packet* packet, const char* className,
              const char* typeName) {
    log.writeContinued(level, "Packet connection id = %d; packet seq/ack numbers = %d/%d\n", packet->connId,
                       packet->sequenceNumber, packet->ackNumber);
    log.writeContinued(level, "\tClass = %s; Type = %s;", className, typeName);
    if (!hasReplyLetters(packet)) {
        log.writeContinued(level, "\n");
    } else {
        const char* replyClassName;
        const char* replyTypeName;
        dbp_getClassAndType(packet->replyClass, packet->replyType, &replyClassName, &replyTypeName);
        log.writeContinued(level, " replying to Class = %s; Type = %s;\n", replyClassName, replyTypeName);
    }
    // Returns before the heading, so a packet without arguments still ends with a blank line like
    // the others.
    if (packet->numArgs == 0) {
        log.writeContinued(level, "\tNo args\n\n");
        return;
    }
    log.writeContinued(level, "\tArguments:\n");
    int n = 0;
    for (const dbp_arg* arg = packet->firstArg; arg && (uint32_t)n < packet->numArgs; arg = arg->next, ++n) {
        switch (arg->kind) {
        case 'D': log.writeContinued(level, "\t\tData:    %d bytes\n", arg->length); break;
        case 'I': log.writeContinued(level, "\t\tInteger: %d\n", arg->intValue); break;
        case 'L': log.writeContinued(level, "\t\tInteger64: %lld\n", (long long)arg->int64Value); break;
        case 'S': log.writeContinued(level, "\t\tString:  %s\n", shownText(packet, n, arg)); break;
        // Unlike the short form, an unknown kind gets a line here, so the lines still match the
        // argument positions.
        default: log.writeContinued(level, "\t\tUnknown argument type\n"); break;
        }
    }
    log.writeContinued(level, "\n");
}

}  // namespace

bool dbp_isMaskedArg(char packetClass, char packetType, int n) {
    // Administrator passwords, the per-run helper answer and a replayable
    // shutdown answer.
    if (packetClass == 'M') return n == 0 && (packetType == 'A' || packetType == 'P');
    // Positions start at 0: the third argument of 'N','P' and the second of 'N','S'. A new packet
    // type that carries a secret needs its position added here, or both dump forms print it in
    // full.
    if (packetClass == 'N') return (packetType == 'P' && n == 2) || (packetType == 'S' && n == 1);
    return false;
}

void dbp_printPacket(const dbp_packet* packet) {
    Debug::Logger& log = Debug::Logger::getLogger();
    unsigned level = log.getLevel();
    if (level == 0) {
        // With the logger's own level at 0, INT_MAX from getLogLevel means no dump is wanted; any
        // other value gives the long form, as level 6. dbp_traceWanted makes the same INT_MAX
        // test.
        if (Debug::getLogLevel() == INT_MAX) return;
        level = 6;
    }
    if (!packet) {
        // At the level of the trace heading it continues, so it never
        // stands in the log as a line of its own without the line prefix.
        log.writeContinued(2, "Null packet\n");
        return;
    }
    const char* className;
    const char* typeName;
    // Both names are always filled, with "Unknown" if need be, so the formats below never get a
    // null.
    dbp_getClassAndType(packet->packetClass, packet->packetType, &className, &typeName);
    if (level >= 1 && level <= 3) {
        shortForm(log, level, packet, className, typeName);
    } else if (level != 5) {
        longForm(log, level, packet, className, typeName);
    }
}

}  // namespace OrvexdProtocol
