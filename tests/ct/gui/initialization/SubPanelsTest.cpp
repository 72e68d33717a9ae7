// The built-in sub-panels by slot, as the X-ray registration panel makes them.

#include "tests/ct/gui/initialization/InitializationPanelSupport.h"

#include "ct/gui/registration/InitializationSubPanels.h"
#include "ct/gui/registration/XRay2D3DRegistrationManualInitializationController.h"

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::InitializationPanelTest;

namespace
{
	// Asks for a sub-panel by slot number, checks its name, mode and registration, then checks
	// that the views hold no objects once the panels and the manual interaction are destroyed.
	class SubPanels : public Suite
	{
	};
}

TEST_F(SubPanels, OnePanelPerBuiltInSlot)
{
	using Mode = XRay2D3DRegistrationAlgorithm::InitializationMode;
	const struct
	{
		int slot;
		const char* name;
		// The manual panel reports Custom, so name and mode have to be listed separately.
		Mode mode;
	} table[] = {{0, "Manual", Mode::Custom}, {1, "Point + Direction", Mode::PointDirection}, {2, "Key Points", Mode::KeyPoints}};
	for (const auto& row : table)
	{
		// Each panel dies at the end of its pass, before the next is made and before the views are
		// checked below.
		auto panel = createInitializationSubPanel(row.slot, *registration, *view, *group, *window);
		ASSERT_NE(panel, nullptr) << row.slot;
		EXPECT_EQ(panel->name(), row.name);
		EXPECT_EQ(panel->initializationMode(), row.mode);
		EXPECT_EQ(panel->initAlg()->regAlg(), registration.get());
	}
	// Slots just outside 0 to 2 on either side give null.
	EXPECT_EQ(createInitializationSubPanel(3, *registration, *view, *group, *window), nullptr);
	EXPECT_EQ(createInitializationSubPanel(-1, *registration, *view, *group, *window), nullptr);
	auto interaction = createManualInitializationInteraction(*view, *registration, *window);
	// The cast gives null for a null pointer as well as for another class, so one check covers
	// both.
	EXPECT_NE(dynamic_cast<XRay2D3DRegistrationManualInitializationController::ManualInitializationViewInteraction*>(interaction.get()), nullptr);
	// Must go before the checks below, which expect views without its drawings.
	interaction.reset();
	// Every panel and the interaction left the views as they found them.
	EXPECT_TRUE(view->glView()->objects().empty());
	for (GUI::View* v : group->views())
		EXPECT_TRUE(v->glView()->objects().empty());
}
