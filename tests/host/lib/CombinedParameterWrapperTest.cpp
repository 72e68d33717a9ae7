/*
 * Presents several settings of different shapes as one flat array of doubles and writes such an
 * array back into them. Children occupy consecutive slots in the order they were added, and values
 * and names share that numbering. The wrappers refer to the settings rather than holding values of
 * their own, so a write through a wrapper or its clone shows up in the same Settings object.
 */
#include "host/lib/CombinedParameterWrapper.h"

#include "host/core/Configurable.h"
#include "host/lib/MatrixParameterWrapper.h"
#include "host/lib/Pose.h"
#include "host/lib/VectorParameterWrapper.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	struct Settings : Configurable
	{
		Parameter<double> scale{"scale", 1.5, this};
		Parameter<Eigen::Vector2d> shift{"shift", Eigen::Vector2d(1, 2), this};
		Parameter<Eigen::Vector3d> isoRotation{"isoRotation", Eigen::Vector3d(10, 20, 30), this};
		Parameter<Eigen::Matrix4d> transformation{"transformation", Eigen::Matrix4d::Identity(), this};
	};
}

TEST(CombinedParameterWrapper, ConcatenatesChildrenInOrderWithLabels)
{
	Settings s;
	s.transformation = Pose::eulerToMat(Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(7, 8, 9));
	CombinedParameterWrapper w;
	w.addParamWrapper(s.scale);
	w.addParamWrapper(s.shift);
	w.addParamWrapper(VectorParameterWrapper<Parameter<Eigen::Vector3d>>(s.isoRotation, "Transformation Setup Iso Rotation"));
	w.addParamWrapper(MatrixParameterWrapper<Parameter<Eigen::Matrix4d>>(s.transformation, "Setup Transformation"));
	// The 4 × 4 matrix counts as six values, three for translation and three for rotation, not as
	// sixteen.
	ASSERT_EQ(w.dim(), 1 + 2 + 3 + 6);
	EXPECT_EQ(w.numChildren(), 4);

	std::vector<double> x(size_t(w.dim()));
	w.serialize(x.data());
	const std::vector<double> expected = {1.5, 1, 2, 10, 20, 30, 4, 5, 6, 7, 8, 9};
	for (size_t i = 0; i < x.size(); ++i)
		EXPECT_NEAR(x[i], expected[i], 1e-12) << i;
	EXPECT_EQ(w.name(0), "scale");
	// Slot 0 is the scale and slots 1 and 2 are the shift, so index 2 is its second component.
	EXPECT_EQ(w.name(2), "shift y");
	EXPECT_EQ(w.name(5), "Transformation Setup Iso Rotation z");
	EXPECT_EQ(w.name(6), "Setup Transformation tx");
	EXPECT_EQ(w.name(11), "Setup Transformation rz");
	EXPECT_EQ(w.name(12), "");
	EXPECT_EQ(w.name(-1), "");

	// Writing back changes the settings, each announcing its change.
	int changes = 0;
	s.signalParametersChanged.connect(nullptr, [&]() { ++changes; });
	std::vector<double> y = {2.5, -1, -2, 1, 2, 3, 0, 0, 10, 0, 0, 90};
	w.deserialize(y.data());
	EXPECT_EQ(s.scale.value(), 2.5);
	EXPECT_EQ(s.shift.value(), Eigen::Vector2d(-1, -2));
	EXPECT_EQ(s.isoRotation.value(), Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(s.transformation.value().isApprox(Pose::eulerToMat(Eigen::Vector3d(0, 0, 10), Eigen::Vector3d(0, 0, 90))));
	// One signal for each of the four children, not one for each of the twelve values.
	EXPECT_EQ(changes, 4);
	// Unchanged values announce nothing.
	w.deserialize(y.data());
	EXPECT_EQ(changes, 4);

	// A clone wraps the same settings.
	auto copy = w.clone();
	ASSERT_EQ(copy->dim(), w.dim());
	y[0] = 9;
	copy->deserialize(y.data());
	EXPECT_EQ(s.scale.value(), 9);
	// A combined wrapper added as one child keeps its values and names.
	CombinedParameterWrapper outer;
	outer.addParamWrapper(w);
	EXPECT_EQ(outer.dim(), 12);
	EXPECT_EQ(outer.name(1), "shift x");
	EXPECT_EQ(CombinedParameterWrapper().dim(), 0);
}
