// What the update side calls after a successful update to learn what the applied firmware
// needs to become active. Plain functions: no object and no exception crosses. Not thread-safe
// (one process-wide message, the shared debug log); the update side calls from one thread.
#pragma once

#include <cstdint>

// Bits of get_activation_rule_details; at most one is set.
inline constexpr uint32_t ACTIVATION_BMC_RESET = 1u << 0;
inline constexpr uint32_t ACTIVATION_CONTAINER_POWER_CYCLE = 1u << 1;
inline constexpr uint32_t ACTIVATION_REBOOT = 1u << 2;

// Evaluates the first "ActivationRules" element of "package.xml" against the devices of
// "validation.xml", both in the current folder, writing to the shared debug log (opened as
// "activationre.log" unless another component holds it open). 0 when there are no rules, no
// rule matches, the matching rule names no reset, or anything failed. A matching rule's
// non-empty message is kept, followed by "\n\n", for get_activation_rule_message.
uint32_t get_activation_rule_details() noexcept;

// The kept message, or null; it stays owned here.
const char* get_activation_rule_message() noexcept;

// Releases the kept message; nothing when there is none.
void free_activation_rule_message() noexcept;
