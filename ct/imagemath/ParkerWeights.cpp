#include "ct/imagemath/ParkerWeights.h"

#include "ct/data/ParametricGeometryGenerator.h"
#include "ct/imagemath/ProjectiveLeafGeometry.h"

#include "host/gl/Program.h"

#include <cmath>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{

		/// The half fan angle of the detector over the listed frames.
		double maxFanAngle(const SharedImageSet& set, const std::vector<int>& frames)
		{
			const double r = ProjectiveLeafGeometry::sourceDistanceRatio(ProjectiveLeafGeometry::frameQuantities(set, frames));
			return r > 0.0 ? std::atan(0.5 / r) : 0.0;
		}
	}

	ParkerWeights::ParkerWeights(const SharedImageSet& set)
		: ProjectiveLeafTpl<ParkerWeights>(set)
		, m_angleRange(ParametricGeometryGenerator::getOrFitParametricGeometry(set).p_angleRange.value())
	{
	}

		void ParkerWeights::initTagger(GeometryTagger& tagger) const
	{
		const double range = m_angleRange;
		tagger.addUniform("Indices[]", "int",
			[](GL::Program& program, const SharedImageSet&, const std::string& name, const std::vector<int>& frames) {
				program.setArgument(ProjectiveLeafGeometry::arrayName(name), frames);
			});
		ProjectiveLeafGeometry::addSourceProjection(tagger);
		ProjectiveLeafGeometry::addVerticalRatio(tagger);
		ProjectiveLeafGeometry::addSourceDistanceRatio(tagger);
		tagger.addUniform("AngleDirection", "float",
			[range](GL::Program& program, const SharedImageSet&, const std::string& name, const std::vector<int>&) {
				program.setArgument(name, range > 0.0 ? 1.0f : -1.0f);
			});
		// The angle range spans the first to the last frame, as the geometry places the frames.
		tagger.addUniform("AngleStep", "float",
			[range](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>&) {
				program.setArgument(name, set.size() > 1 ? std::abs(range) / (set.size() - 1) * std::numbers::pi / 180.0 : 0.0);
			});
		tagger.addUniform("MaxFanBeamAngle", "float",
			[](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>& frames) {
				program.setArgument(name, maxFanAngle(set, frames));
			});
		tagger.addUniform("OverScan", "float",
			[range](GL::Program& program, const SharedImageSet& set, const std::string& name, const std::vector<int>& frames) {
				program.setArgument(name, std::max(0.0, std::abs(range) * std::numbers::pi / 180.0 - (2.0 * maxFanAngle(set, frames) + std::numbers::pi)));
			});
		// The fan angle of the pixel's ray: its offset from the projected source over the source distance, both
		// in detector widths (the same measure as the half fan angle atan(½ / R)).
		tagger.addVariable("CurrentFanBeamAngle", "float", [](const std::string& g, const std::string& t, const std::vector<int>&) {
			return "(" + t + g + "AngleDirection*atan( tc.x - " + t + g + "DetSrcProj[index].x  , " + t + g + "DetSrcRatio));";
		});
		tagger.addVariable("ViewAngle", "float", [](const std::string& g, const std::string& t, const std::vector<int>& frames) {
			if (frames.size() == 1)
				return std::to_string(frames.front()) + " * " + t + g + "AngleStep";
			return t + g + "Indices[index]" + "  * " + t + g + "AngleStep";
		});
	}

	void ParkerWeights::ownUniforms(std::string& out, const std::string& t) const
	{
		// One line per function: the program generator keeps only the first of equal lines.
		out += "#define PI 3.1415926535897932384626433832795\n";
		out += "float " + t + m_name +
			   "sFunction(float beta) {if (beta <= -0.5) return 0.0;else if (beta >= 0.5) return 1.0;return 0.5 * (1.0 + sin(PI * beta));}\n";
	}

	void ParkerWeights::ownVariables(std::string& out, const std::string& t) const
	{
		const std::string& n = m_name;
		const std::string& g = leafName();
		const std::string va = "(" + g + "ViewAngle)", cfa = "(" + g + "CurrentFanBeamAngle)";
		const std::string mfa = "(" + t + g + "MaxFanBeamAngle)", os = "(" + t + g + "OverScan)";
		const std::string s = t + n + "sFunction";
		// Where a transition has no width the weight is the step it tends to.
		out += "float " + n + "Denominator = ((2.0*" + mfa + ")-(2.0*" + cfa + "))+" + os + ";";
		out += "float " + n + "A = (" + n + "Denominator == 0.0) ? 1.0 : " + s + "((" + va + "/" + n + "Denominator)-0.5);";
		out += n + "Denominator = ((2.0*" + mfa + ")+(2.0*" + cfa + "))+" + os + ";";
		out += "float " + n + "B = (" + n + "Denominator == 0.0) ? ((" + va + "-PI+2.0*" + cfa + ") >= 0.0 ? 1.0 : 0.0) : " + s + "(((" + va +
			   "-PI)+(2.0*" + cfa + "))/" + n + "Denominator-0.5);\n";
	}

	std::string ParkerWeights::evalString(bool tag) const
	{
		if (tag)
			ImageMath::internal::tagAndAssignNamesHelper(*this, "");
		return m_name + "A - " + m_name + "B";
	}
}
