#pragma once
// The user link as the client layer sees it: the Connection of the device layer's link (its
// frame writer writes to it), which the relay websocket, the peer data channel and the switchable
// connection implement, and the answers of a link that is down.

#include "vesk/internal/device/link/connection.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"

namespace vesk::client {

// The outbox below the device layer and the link share the message type and the answers of a
// link that is down.
using device::outbox::MessageType;

using device::link::Connection;
using device::link::ErrInterrupted;
using device::link::Message;

// What the switchable connection answers while no transport is selected: before the engine
// starts and after it stopped, so at the end of every session.
using device::outbox::ErrNoConnection;

// A write that finds the user link down (ErrLinkDown, ErrNoConnection): LinkDown tells either.
using device::outbox::ErrLinkDown;
using device::outbox::LinkDown;

}  // namespace vesk::client
