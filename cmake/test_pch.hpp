// Added to the shared precompiled header for the tests: every test file
// includes GoogleTest.
#pragma once
#include <gtest/gtest.h>
