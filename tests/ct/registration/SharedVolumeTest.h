#pragma once
// Base of the X-ray 2D/3D registration tests: the plug-in loaded and the fixture's CT volume made once per
// test suite (a GPU upload each time would dominate the small tests), its transformation stash cleared
// before every test so that each test starts from the volume's own matrices.
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/lib/SharedImageSet.h"
#include "host/lib/TransformationStashDataComponent.h"

#include <gtest/gtest.h>

namespace Ostrelan::CT::RegistrationFixture
{
	class SharedVolumeTest : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			PluginTest::ensurePlugin();
			s_volume = makeVolume().release();
		}
		static void TearDownTestSuite()
		{
			delete s_volume;
			s_volume = nullptr;
		}
		void SetUp() override
		{
			ASSERT_NE(s_volume->gl(-1), nullptr);
			s_volume->components().remove<TransformationStashDataComponent>();
		}

		inline static SharedImageSet* s_volume = nullptr;
	};
}
