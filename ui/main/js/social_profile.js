// The social account's profile editor and the connection links shown on profiles and creator cards.
