// A fixture for the upload paths: a store in a temporary folder, the stand-in log service on
// 127.0.0.1, the strategy centre pointed at it, and the upload state and counts reset.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/stats.h"
#include "support/testutil.h"
#include "tools/standinservice.h"
#include "trevassel/localstore.h"
#include "trevassel/strategycenter.h"
#include "trevassel/uploadtask.h"

namespace testutil {

class StoreServiceTest : public ::testing::Test {
protected:
    // `dirPrefix` names the temporary folder of each test.
    explicit StoreServiceTest(std::string dirPrefix) : m_dirPrefix(std::move(dirPrefix)) {}

    void SetUp() override {
        m_dir = MakeTempDir(m_dirPrefix);
        ASSERT_FALSE(m_dir.empty());
        ASSERT_EQ(OpenLocalStore(m_dir + "/store.db"), 0);
        ASSERT_TRUE(m_service.Start());
        Control("");
        g_uploadState = 0;
        g_probeToken = 1;
        TakeCounts();
    }
    void TearDown() override {
        m_service.Stop();
        CloseLocalStore();
        RemoveTree(m_dir);
    }

    // Applies a control answer whose log address is the stand-in, with extra members.
    void Control(const std::string& extra) {
        g_strategyCenter.ParseControl("{\"addrs\":{\"log_addr\":\"" + m_service.logUrl() + "\"}" +
                                      (extra.empty() ? "" : "," + extra) + "}");
    }

    std::string m_dir;
    standin::Service m_service;

private:
    std::string m_dirPrefix;
};

}  // namespace testutil
