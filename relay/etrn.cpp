/*
 * etrn.cpp - ETRN requests (placeholder until they land).
 */
#include "relay/relay.h"

void send_etrn_requests() {}
