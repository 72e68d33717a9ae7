/*
 * Supplies the GLSL for the cosine weight of a detector pixel: the tagger registers per-pass
 * uniforms and the variables built from them, and evalString joins those variables into the final
 * expression.
 */
#include "ct/imagemath/CosProjectionAngle.h"

#include "ct/imagemath/ProjectiveLeafGeometry.h"

#include "host/gl/Program.h"

namespace Ostrelan::CT
{
	void CosProjectionAngle::initTagger(GeometryTagger& tagger) const
	{
		ProjectiveLeafGeometry::addSourceProjection(tagger);
		ProjectiveLeafGeometry::addVerticalRatio(tagger);
		tagger.addUniform("InvDetSrcRatioSquared", "float",
			[](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>& frames) {
				const double r = ProjectiveLeafGeometry::sourceDistanceRatio(ProjectiveLeafGeometry::frameQuantities(set, frames));
				// A zero ratio sends 0, which turns the weight into 1 instead of dividing by zero.
				program.setArgument(name, r != 0.0 ? 1.0 / (r * r) : 0.0);
			});
		tagger.addVariable("DetPos", "vec2", [](const std::string& g, const std::string& t, const std::vector<int>&) {
			return "vec2(1," + t + g + "DetVerRatio)*(tc.xy -  " + t + g + "DetSrcProj[index])";
		});
		tagger.addVariable("InvDetSrcRatioSquaredVar", "float", [](const std::string& g, const std::string& t, const std::vector<int>&) {
			return t + g + "InvDetSrcRatioSquared";
		});
	}

	std::string CosProjectionAngle::evalString(bool tag) const
	{
		if (tag)
			ImageMath::internal::tagAndAssignNamesHelper(*this, "");
		const std::string& g = leafName();
		// With DetPos (0.3, 0.4) and a ratio of 0.5 this is 1 / sqrt(1 + 4 * 0.25), about 0.71.
		return "inversesqrt(1 + " + g + "InvDetSrcRatioSquaredVar*( dot(" + g + "DetPos," + g + "DetPos)))";
	}
}
